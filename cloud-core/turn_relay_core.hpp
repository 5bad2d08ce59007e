// The closed TURN relay's core (STUN RFC 5389, TURN RFC 5766 with RFC 8656's channel range):
// allocations, permissions, channel bindings, refresh, forwarding between allocations and the
// periodic sweep, as a sans-IO state machine.
//
// The relay binds no socket per allocation and never sends to the outside world: a relayed address
// is the relay's public IP and a port that exists only in these tables, and data sent to it is
// handed to the client that owns it, only between allocations of one account.
//
// Time comes in: `unix_now` (whole seconds, for credential and token expiry) and `now` (a monotonic
// instant, for lifetimes). Bytes come in through `handle`; what is to be sent comes out as
// `Output`s in the caller's outbox, each naming the `Sender` of the client it goes to. The core
// never calls a sender. Not thread-safe as a whole: `forward` only reads the tables and may run on
// several threads at once, every other call needs the core to itself. The cloud keeps one core
// behind a reader-writer lock and drains the outbox after releasing it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "proto/stun/message.hpp"

namespace vornalith::cloud::turn {

using Bytes = stun::Bytes;
using ByteView = stun::ByteView;
using stun::SocketAddress;
using Instant = std::chrono::steady_clock::time_point;

inline constexpr std::uint32_t kDefaultLifetime = 600;
inline constexpr std::uint32_t kMaxLifetime = 3600;
inline constexpr std::chrono::seconds kPermissionLifetime{300};
inline constexpr std::chrono::seconds kChannelLifetime{600};
inline constexpr std::size_t kAllocationsPerToken = 64;
inline constexpr std::size_t kAllocationsPerAccount = 256;
inline constexpr std::uint16_t kFirstRelayPort = 49152;
inline constexpr std::size_t kPortTries = 16384;
inline constexpr std::uint16_t kFirstChannel = 0x4000;
inline constexpr std::uint16_t kLastChannel = 0x4FFF;
inline constexpr std::size_t kMaxRelayedPayload = 65471;
inline constexpr std::uint8_t kProtocolUdp = 17;

// The way back to one client. Copies are shared references; the transport decides what a send
// does (a datagram, or a buffer in a stream connection's bounded queue) and never waits.
class Sender {
 public:
  virtual ~Sender() = default;
  virtual void send(Bytes bytes) = 0;
};

struct Output {
  std::shared_ptr<Sender> to;
  Bytes bytes;
};
using Outbox = std::vector<Output>;

// A UDP client by its source address, or a stream connection by its number (1, 2, ...).
struct Client {
  std::uint64_t stream = 0;  // 0 for UDP
  SocketAddress udp;

  static Client of_udp(const SocketAddress& source) { return Client{0, source}; }
  static Client of_stream(std::uint64_t number) { return Client{number, {}}; }

  friend bool operator==(const Client&, const Client&) = default;
};

struct AddressHash {
  std::size_t operator()(const SocketAddress& a) const;
};
struct ClientHash {
  std::size_t operator()(const Client& c) const;
};

// Whom an allocation belongs to, from the credential's username.
struct Owner {
  std::optional<std::int64_t> expires;  // the token's own expiry; none for 0 or negative
  std::string token;
  std::string account;

  friend bool operator==(const Owner&, const Owner&) = default;
};

struct Allocation {
  Owner owner;
  std::array<std::uint8_t, 16> key{};
  Instant expires;
  SocketAddress relayed;
  std::shared_ptr<Sender> sender;
  // Keyed by IP: the port of the key is always 0.
  std::unordered_map<SocketAddress, Instant, AddressHash> permissions;
  std::map<std::uint16_t, std::pair<SocketAddress, Instant>> channels;
  std::unordered_map<SocketAddress, std::uint16_t, AddressHash> peers;
};

// The parts of a username: "<expiry>:<token id>:<account tag>:<token expiry>".
struct ParsedUsername {
  std::int64_t expiry = 0;
  Owner owner;
};
std::optional<ParsedUsername> parse_username(std::string_view username);

// Every attribute of that type decoded as an XOR address; those that do not decode are skipped.
std::vector<SocketAddress> addresses(const stun::Message& message, std::uint16_t type);

class Core {
 public:
  // `secret` keys the passwords, `realm` is the cloud's host name, `nonce` the 32-character nonce
  // drawn at start-up, `address` the relay's public IP (the IP of every relayed address).
  Core(std::array<std::uint8_t, 32> secret, std::string realm, std::string nonce,
       SocketAddress address);

  // One UDP datagram or one framed stream message from `client`.
  void handle(const Client& client, const SocketAddress& source,
              const std::shared_ptr<Sender>& sender, ByteView bytes, std::int64_t unix_now,
              Instant now, Outbox& out);
  // The data path of `handle` alone: ChannelData and Send indications, relayed or dropped, and
  // true; false for anything else, which then needs `handle`. Changes nothing in the core.
  bool forward(const Client& client, ByteView bytes, Outbox& out) const;

  // Drops expired permissions and bindings, and allocations whose lifetime or token has run out.
  void sweep(std::int64_t unix_now, Instant now);
  // Bars the token id for good and drops its allocations.
  void revoke(std::string_view token_id);
  // Drops the client's allocation, if any (a stream connection that ended).
  void release(const Client& client);
  // The next stream connection's number.
  std::uint64_t next_stream_number() { return ++next_id_; }

  const std::array<std::uint8_t, 32>& secret() const { return secret_; }
  const std::string& realm() const { return realm_; }
  const std::string& nonce() const { return nonce_; }
  const SocketAddress& address() const { return address_; }
  bool has_allocation(const Client& client) const { return allocations_.contains(client); }
  const Allocation* allocation(const Client& client) const;
  std::size_t allocation_count() const { return allocations_.size(); }
  std::size_t relay_count() const { return relays_.size(); }

 private:
  stun::Message request(const stun::Message& req, const Client& client, const SocketAddress& source,
                        const std::shared_ptr<Sender>& sender, const Owner& owner,
                        const std::array<std::uint8_t, 16>& key, Instant now);
  Bytes challenge(const stun::Message& req, int code, std::string_view reason) const;
  void relay(const Allocation& from, const SocketAddress& peer, ByteView data, Outbox& out) const;
  SocketAddress ip_of(const SocketAddress& a) const;

  std::array<std::uint8_t, 32> secret_;
  std::string realm_;
  std::string nonce_;
  SocketAddress address_;
  std::unordered_map<Client, Allocation, ClientHash> allocations_;
  std::unordered_map<SocketAddress, Client, AddressHash> relays_;
  std::unordered_set<std::string> revoked_;
  std::uint64_t next_id_ = 0;
  std::uint16_t next_port_ = kFirstRelayPort;
};

// An error response carrying ERROR-CODE with the request's method and transaction id.
stun::Message error_response(const stun::Message& req, int code, std::string_view reason);
// A success response without attributes.
stun::Message success_response(const stun::Message& req);

}  // namespace vornalith::cloud::turn
