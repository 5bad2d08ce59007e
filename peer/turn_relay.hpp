// The TURN client's relay loop (RFC 8656): keeps an allocation alive, asks for permissions, binds
// channels, wraps outgoing datagrams in Send indications or ChannelData, unwraps what the server
// relays back, and releases the allocation at the end.
//
// `RelayCore` is the loop's state machine, sans-IO: datagrams, server frames and timer ticks in;
// frames for the server and relayed-in packets out, drained by the caller after every input.
// `run` drives one core over a `Connection` as a task of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <variant>
#include <vector>

#include "peer/turn_connection.hpp"
#include "rt/queue.hpp"

namespace vornalith::turn {

inline constexpr std::uint32_t kRefreshLifetime = 600;
inline constexpr std::uint32_t kReleaseLifetime = 0;
inline constexpr std::size_t kMaxTransactions = 1024;
inline constexpr std::uint16_t kFirstChannel = 0x4000;
inline constexpr std::uint16_t kChannelLimit = 0x5000;  // 4096 peers get a channel
inline constexpr std::size_t kRelayQueueCapacity = 256;
// Datagrams, or frames from the server, that the loop takes in one step once one has arrived: a
// wait per datagram costs more than the datagram.
inline constexpr std::size_t kRelayBatch = 64;
inline constexpr std::chrono::seconds kMinRefreshPeriod{30};
inline constexpr std::chrono::seconds kMaxRefreshPeriod{240};
// How long a program that ends waits for its relay loops to release their allocations.
inline constexpr std::chrono::seconds kReleaseTimeLimit{2};

// Half the lifetime when that is more than the minimum period, else the minimum; never more than
// the maximum period.
std::chrono::seconds refresh_period(std::uint32_t lifetime);

// A request the loop sends without waiting for its answer.
struct Refresh {
  friend bool operator==(const Refresh&, const Refresh&) = default;
};
struct Permission {
  stun::SocketAddress ip;  // the port is not used
  friend bool operator==(const Permission&, const Permission&) = default;
};
struct Channel {
  stun::SocketAddress peer;
  std::uint16_t number = 0;
  friend bool operator==(const Channel&, const Channel&) = default;
};
using Request = std::variant<Refresh, Permission, Channel>;

// The request's message with a fresh transaction id.
stun::Message message_of(const Request& request);

// A datagram the server relayed to us: `source` is the peer, `destination` the relayed address.
struct Packet {
  stun::SocketAddress source;
  stun::SocketAddress destination;
  Bytes data;

  friend bool operator==(const Packet&, const Packet&) = default;
};

class RelayCore {
 public:
  RelayCore(Credentials credentials, stun::SocketAddress relayed, bool stream);

  // A datagram from the session to `peer`.
  void send_to(const stun::SocketAddress& peer, ByteView data);
  // A frame from the server: ChannelData, a Data indication or an answer.
  void handle_frame(ByteView frame);
  // The refresh timer: Refresh, then every permission and every channel again.
  void tick();
  // The Refresh with LIFETIME 0 that releases the allocation.
  Bytes release() const;

  std::vector<Bytes> take_transmits() { return std::exchange(transmits_, {}); }
  std::vector<Packet> take_packets() { return std::exchange(packets_, {}); }

  const stun::SocketAddress& relayed() const { return relayed_; }
  const Credentials& credentials() const { return credentials_; }
  std::size_t pending_transactions() const { return transactions_.size(); }

 private:
  struct Submitted {
    Request request;
    bool retried = false;
  };
  struct Bound {
    std::uint16_t number = 0;
    bool bound = false;
  };

  void submit(Request request, bool retried);
  void deliver(const stun::SocketAddress& peer, ByteView data);

  Credentials credentials_;
  stun::SocketAddress relayed_;
  bool stream_ = false;
  std::set<stun::SocketAddress> permissions_;  // addresses with port 0
  std::map<stun::TransactionId, Submitted> transactions_;
  std::map<stun::SocketAddress, Bound> channels_;
  std::uint16_t next_channel_ = kFirstChannel;
  std::vector<Bytes> transmits_;
  std::vector<Packet> packets_;
};

// A datagram from the session for `peer`, through the relay.
struct Outgoing {
  stun::SocketAddress peer;
  Bytes data;
};

// Where relayed-in datagrams go: offered without waiting (the session drops them when its queue
// is full or closed). Dropped, with whatever it holds, when the relay loop ends or allocation
// fails.
using PacketSink = std::function<void(Packet)>;

// The session's handle of one allocation. Dropping `queue` (every copy of it) ends the relay loop,
// which then releases the allocation.
struct Relay {
  stun::SocketAddress relayed;
  rt::Sender<Outgoing> queue;
};

// Opens a connection to the server and runs the Allocate exchange, all within kAllocateTimeout
// ("TURN allocation timed out" with the time-out as its cause); then starts `run` as a task of its
// own on the caller's executor (counted until it ends, see `released`) and returns its handle.
// `tls` as for Connection::open. Pass `packets` as a named PacketSink: GCC 12 destroys a lambda
// temporary converted inside the co_await expression twice.
boost::asio::awaitable<Result<Relay>> allocate(
    Server server, PacketSink packets, std::shared_ptr<boost::asio::ssl::context> tls = nullptr);

// Completes once no relay loop of this process is left (each has sent its release, or found its
// connection gone), or after `limit`. A program awaits it after ending its sessions and before
// it stops its runtime: a loop still running then would be destroyed without releasing its
// allocation, which the server would keep for its whole lifetime.
boost::asio::awaitable<void> released(
    std::chrono::steady_clock::duration limit = kReleaseTimeLimit);

// The relay loop over an allocated connection. Ends when the relay queue closes (after sending the
// releasing Refresh once), when the server's connection ends ("TURN connection closed") or when a
// send fails; an error is written to standard error as "turn <relayed address>: <error>: <causes>".
boost::asio::awaitable<void> run(Connection connection, stun::SocketAddress relayed,
                                 std::uint32_t lifetime, rt::Receiver<Outgoing> queue,
                                 PacketSink packets);

}  // namespace vornalith::turn
