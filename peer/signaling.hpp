// Signalling links: `Signal` values both ways between a peer and the party that relays its offers,
// answers and candidates.
//
// Two kinds of link share one handle, `Signaling`:
// - the cloud link, a WebSocket to the cloud's /signal endpoint (`signal::connect`), one signal
//   per text frame;
// - the local link, newline-delimited JSON over a connected Unix stream (`signal::lines`), one
//   signal per line.
//
//   auto link = co_await signal::connect(base_url, token);
//   if (!link.ok()) ...;
//   co_await link.value().sender.send(signal);
//   while (auto signal = co_await link.value().receiver.recv()) { ... }
//
// Each link is served by one pump task that moves signals between the connection and the two
// queues. The caller owns the handle: destroying it aborts the pump at once (the connection is
// dropped without a WebSocket close frame, signals still queued for sending are discarded). When
// the pump ends by itself it closes the inbound queue, so `receiver` reports the end once the
// queued signals are taken, and sends into `sender` fail. A link never reopens.
//
// On the cloud link the pump never waits for the caller: a full inbound queue ends the link. It
// sends "ping" at once and every 20 s, and ends the link after more than 60 s without any frame.
// On the local link the reader waits for room instead, and there is no keep-alive.
//
// Signals that arrive but cannot be parsed are skipped with a line "signal: <reason>" on standard
// error; they never end a link.
//
// Thread-safety: the queues may be used from any task and thread; the handle by one owner.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "base/error.hpp"
#include "peer/tls_config.hpp"
#include "proto/signal.hpp"
#include "rt/queue.hpp"
#include "rt/task_set.hpp"

namespace vornalith::peer {

struct Signaling {
  // Signals put here are written to the connection in queue order.
  rt::Sender<Signal> sender;
  // Signals read from the connection, in arrival order.
  rt::Receiver<Signal> receiver;
  // The pump; destroying it aborts the link.
  rt::Task<void> task;
};

namespace signal {

// The JSON text of one signal, on both kinds of link.
inline constexpr std::size_t kMaxSignalBytes = 0x30000;
// One local line with its line feed.
inline constexpr std::size_t kMaxLineBytes = kMaxSignalBytes + 1;
// Each of the two queues of a link.
inline constexpr std::size_t kQueueCapacity = 32;
inline constexpr std::chrono::seconds kPingPeriod{20};
inline constexpr std::chrono::seconds kSilenceLimit{60};
inline constexpr std::chrono::seconds kSendTimeLimit{5};
inline constexpr std::chrono::seconds kConnectTimeLimit{15};

// The cloud link's clocks and TLS trust; the defaults are the ones above and the shared TLS
// configuration. Tests shorten the clocks and trust a private certificate.
struct CloudOptions {
  std::chrono::steady_clock::duration ping_period = kPingPeriod;
  std::chrono::steady_clock::duration silence_limit = kSilenceLimit;
  std::chrono::steady_clock::duration send_time_limit = kSendTimeLimit;
  std::chrono::steady_clock::duration connect_time_limit = kConnectTimeLimit;
  // Null: tls_config().
  std::shared_ptr<TlsContext> tls;
};

using LocalStream = boost::asio::local::stream_protocol::socket;

// The WebSocket URL of `path` at the cloud `base_url`: trailing "/" removed from the base, a
// leading "http://" or "https://" turned into "ws://" or "wss://", and the path appended.
std::string websocket_url(std::string_view base_url, std::string_view path);

// Opens the cloud link to `base_url` + "/signal" with the bearer `token`, within the connect time
// limit. Errors carry the context "connect to <WebSocket URL>"; a refused upgrade with a body has
// that body as its message; running out of time is "connect to <URL>: timed out".
boost::asio::awaitable<Result<Signaling>> connect(std::string base_url, std::string token,
                                                  CloudOptions options = {});

// Starts the local link over a connected stream, with `buffered` the bytes already read from it
// (after the request that asked for signalling). Must be called on the runtime: the pump is
// spawned on the stream's executor.
Signaling lines(LocalStream stream, std::string buffered = {});

}  // namespace signal
}  // namespace vornalith::peer
