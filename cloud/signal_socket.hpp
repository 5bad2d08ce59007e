// The "/signal" WebSocket: the table of live signalling sockets and the task that serves one.
//
// One task per upgraded connection (`run_signal_socket`) registers the socket, joins the hub,
// sends the connection its "ice_servers", then reads signals into the hub and writes what the hub
// sends it, with a WebSocket ping every 20 s, 5 s allowed per write and its token's expiry as a
// deadline. Other tasks reach a socket only through `SocketTable`, which never waits: a socket
// whose 32-signal queue is full is told to close instead.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "base/error.hpp"
#include "cloud-core/hub_effects.hpp"
#include "cloud-core/relay_credentials.hpp"
#include "rt/queue.hpp"
#include "rt/watch.hpp"

namespace vornalith::cloud {

inline constexpr std::size_t kSignalQueueCapacity = 32;
inline constexpr std::size_t kMaxSignalMessageBytes = 196'608;
inline constexpr std::chrono::seconds kSignalPingPeriod{20};
inline constexpr std::chrono::seconds kSignalWriteLimit{5};
inline constexpr std::size_t kSignalWriteBufferStart = 128;

using WebSocket = boost::beast::websocket::stream<boost::beast::tcp_stream>;

// The live signalling sockets by connection id.
class SocketTable final : public Sockets {
 public:
  struct Socket {
    rt::Sender<Signal> sender;
    rt::WatchSender<bool> closed;
  };

  bool send(std::string_view id, const Signal& signal) override;
  void close(std::string_view id) override;

  // Registers a socket, replacing any entry under the id.
  void insert(const std::string& id, Socket socket);
  void remove(const std::string& id);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Socket> sockets_;
};

// What a signalling task needs of the cloud's core.
struct SignalCore {
  HubHost* hub = nullptr;
  SocketTable* sockets = nullptr;
  // The connection's ICE servers: STUN, then TURN with fresh credentials for the token.
  std::function<std::vector<IceServer>(const hub::Token&)> ice_servers;
  // Whether the token still exists unexpired in the store; an error when the store cannot say.
  std::function<Result<bool>(const std::string& token_id)> alive;
  // Bars a token id at the relay.
  std::function<void(const std::string& token_id)> revoke;
  std::function<std::int64_t()> now;
  std::function<void(const std::string& line)> log;
  // Run when a connection's token expires, after the hub's expiry: the store's own expiries.
  std::function<void()> on_expiry;

  void apply(hub::Effects effects) const;
};

// The core's door to the hub: the desktop list, and ending a token's connections with the
// hub's effects carried out through the sockets.
class HubDoor final : public HubAccess {
 public:
  explicit HubDoor(const SignalCore* core) : core_(core) {}
  std::vector<Desktop> desktops(std::string_view account) override;
  void kick(Sockets& sockets, std::string_view token_id) override;

 private:
  const SignalCore* core_;
};

// Joins a new connection to the hub and sends it its ICE servers, or, when the token is gone or
// the store cannot tell, revokes the token at the relay and makes the connection leave and close.
void connect(const SignalCore& core, const std::string& id, const hub::Token& token);

// Serves one upgraded connection until it ends; the socket is closed when this returns.
boost::asio::awaitable<void> run_signal_socket(SignalCore core, WebSocket socket, hub::Token token);

// A fresh connection id: 16 lower-case hexadecimal characters from the system's randomness.
std::string connection_id();

}  // namespace vornalith::cloud
