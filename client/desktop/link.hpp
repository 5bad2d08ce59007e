// The desktop's signalling link to its cloud: one WebSocket at the cloud's "/signal" path,
// authenticated with the desktop's token, over which the desktop announces itself (its presence),
// receives the offers, candidates and closes of its sessions, and answers the browser app's
// preview requests with encrypted thumbnails. The link is rebuilt a few
// seconds after every end, for ever; its state is published as the `Link` record that the local
// socket reports.
//
//   co_await desktop::keep_link({config, bridge.changes(), link_tx, outbound_tx, routes});
//
// Sessions never hold the link: they send through the watch of the current outbound sender
// (`outbound`), which holds the live connection's queue while connected and nothing otherwise,
// so that a session begun on one connection answers over the next one after a reconnection.
//
// Thread-safety: `keep_link` is one task of the service's runtime; the watches carry their own
// synchronisation, and `Sessions` is called from that task only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "client/bridge/bridge.hpp"
#include "client/cli.hpp"
#include "client/config.hpp"
#include "client/local_protocol.hpp"
#include "peer/signaling.hpp"
#include "proto/records.hpp"
#include "proto/signal.hpp"
#include "rt/queue.hpp"
#include "rt/watch.hpp"

namespace vornalith::client::desktop {

// The pause between the end of one connection and the next attempt; no growing back-off.
inline constexpr std::chrono::seconds kReconnectDelay{3};
inline constexpr std::string_view kOs = "linux";
// While previews are asked for, a thumbnail is made on the first tick after the last one ended.
inline constexpr std::chrono::seconds kPreviewInterval{2};

// The watch of the current connection's outbound queue: empty while no link is up.
using Outbound = rt::WatchSender<std::optional<rt::Sender<Signal>>>;

// Where the link hands what it receives for sessions: the desktop's route table and admission.
class Sessions {
 public:
  virtual ~Sessions() = default;
  // An offer that carries its caller, with the ICE servers the cloud named last.
  virtual void offer(signalling::Offer offer, std::vector<IceServer> servers) = 0;
  // A "candidate" or "close" for a session.
  virtual void forward(Signal signal) = 0;
};

// The video encoders this desktop offers: the bridge's working encoders in its order, only those
// of `codec` when one is configured.
std::vector<Encoder> offered_encoders(const bridge::State& state, std::optional<Codec> codec);

// The desktop's announcement under `id` ("" on the cloud link, "local" on the local socket).
Desktop presence(const Config& config, const bridge::State& state, std::string id);

// An error's text as the link and the log show it: the message and each cause, joined by ": ".
std::string link_text(const Error& error);

struct LinkOptions {
  std::chrono::steady_clock::duration reconnect_delay = kReconnectDelay;
  // The WebSocket's clocks and TLS trust.
  peer::signal::CloudOptions cloud;
  // Where the link's lines for people go; standard error by default.
  std::function<void(std::string_view)> say;
};

// Makes one thumbnail (a JPEG) of the whole screen at the given width and height.
using PreviewJob = std::function<boost::asio::awaitable<Result<std::vector<std::uint8_t>>>(
    std::uint32_t, std::uint32_t)>;

struct LinkParts {
  // The cloud URL, the desktop's token and name, and the configured codec.
  Config config;
  // The bridge's state and its changes (`Bridge::changes`).
  rt::WatchReceiver<std::optional<bridge::State>> bridge;
  rt::WatchSender<Link> link;
  Outbound outbound;
  Sessions& sessions;
  // The thumbnails of previews; without one, keys are admitted but no thumbnail is sent.
  PreviewJob preview;
};

// Runs one connection after another for ever: "connected to <cloud> as <name>" when one is up,
// and after each end the error's text, once per new text, then kReconnectDelay of waiting.
boost::asio::awaitable<void> keep_link(LinkParts parts, LinkOptions options = {});

// One connection, from opening to its end; returns the error that ended it. Ends with "the cloud
// closed the connection" or "expected ICE servers first" when the cloud does not begin with its
// ICE servers, with "disconnected from <cloud>" when the connection drops, and with the opening's
// errors (`peer::signal::connect`).
boost::asio::awaitable<Error> serve(LinkParts& parts, const LinkOptions& options);

}  // namespace vornalith::client::desktop
