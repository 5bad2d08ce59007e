// A session's own networking: one UDP socket per local IPv4 address, each read by a task of its
// own; server-reflexive candidates learnt from STUN Binding requests to the ICE servers' "stun:"
// URLs; a TURN allocation for every TURN URL that comes with credentials; and the sending of the
// engine's datagrams through the right socket or relay.
//
// Received datagrams reach the drive task through the packet queue (kPacketCapacity; full means
// dropped), STUN and TURN results through the discovery queue (kDiscoveryCapacity; resolve and
// allocation tasks wait for room). Sending never waits: the socket and the relay queue are tried
// once.
//
// Thread-safety: a Net is used by the session's drive task alone; its tasks talk to that task only
// through the two queues.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "peer/turn_relay.hpp"
#include "proto/records.hpp"
#include "rt/queue.hpp"
#include "rt/task_set.hpp"
#include "rtc/candidate.hpp"
#include "rtc/types.hpp"

namespace vornalith::peer {

inline constexpr std::size_t kPacketCapacity = 256;
inline constexpr std::size_t kDiscoveryCapacity = 256;
inline constexpr std::size_t kReceiveBufferSize = 2048;
inline constexpr std::size_t kMaxStunResolves = 32;
inline constexpr std::chrono::seconds kStunResolveTimeout{5};

// One received datagram. `destination` is the local socket address it arrived on, or the relayed
// address for datagrams that came through a relay.
struct Packet {
  std::vector<std::uint8_t> data;
  rtc::Endpoint source;
  rtc::Endpoint destination;
};

struct Discovery {
  struct Stun {
    rtc::Endpoint server;
  };
  struct Relay {
    turn::Relay relay;
  };
  std::variant<Stun, Relay> value;
};

// What `Net::take_binding` makes of a packet.
struct NotBinding {};
struct BindingConsumed {};
using BindingResult = std::variant<NotBinding, BindingConsumed, rtc::Candidate>;

// The host addresses to bind, from the interfaces' IPv4 addresses (host byte order): 127.0.0.1
// and every address outside 127/8, in numeric order without duplicates.
std::vector<std::uint32_t> host_addresses(const std::vector<std::uint32_t>& interface_addresses);

// The texts after "stun:" of the URLs that start a resolve task: at least 5 characters, exact
// lower-case scheme, at most kMaxStunResolves.
std::vector<std::string> stun_targets(const std::vector<IceServer>& servers);

// Conversions between the engine's and the STUN codec's addresses.
stun::SocketAddress to_stun(const rtc::Endpoint& endpoint);
rtc::Endpoint to_endpoint(const stun::SocketAddress& address);

class Net;

struct Bound;

class Net {
 public:
  ~Net();
  Net(Net&&) noexcept;
  Net& operator=(Net&&) noexcept;

  // Creates both queues, binds the host sockets (none with `relay_only`) and starts the tasks.
  static boost::asio::awaitable<Result<Bound>> bind(std::vector<IceServer> servers,
                                                    bool relay_only);

  // Registers a STUN server and sends it a Binding request from every host socket.
  void discover_stun(const rtc::Endpoint& server);
  BindingResult take_binding(const Packet& packet);
  // Sends one datagram of the engine without waiting, or drops it.
  void send(const rtc::Transmit& transmit);
  // Registers the relay and returns its relayed candidate.
  Result<rtc::Candidate> add_relay(turn::Relay relay);

  // Aborts every network task and waits until each has finished, then closes the sockets and
  // drops the relays.
  boost::asio::awaitable<void> shutdown();

  // The local addresses of the host sockets, in order.
  std::vector<rtc::Endpoint> host_addresses() const;

  struct State;

 private:
  explicit Net(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

struct Bound {
  Net net;
  std::vector<rtc::Candidate> host_candidates;
  rt::Receiver<Packet> packets;
  rt::Receiver<Discovery> discoveries;
};

}  // namespace vornalith::peer
