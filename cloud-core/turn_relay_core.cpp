#include "cloud-core/turn_relay_core.hpp"

#include <charconv>
#include <limits>

#include "cloud-core/relay_credentials.hpp"
#include "proto/json/utf8.hpp"

namespace vornalith::cloud::turn {

namespace {

using stun::Message;

std::uint16_t read16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

// A signed decimal: an optional sign, then digits only.
std::optional<std::int64_t> parse_i64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    if (magnitude > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) return std::nullopt;
    magnitude = magnitude * 10 + static_cast<std::uint64_t>(ch - '0');
  }
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (magnitude > kMax + (negative ? 1 : 0)) return std::nullopt;
  if (negative) return static_cast<std::int64_t>(0 - magnitude);
  return static_cast<std::int64_t>(magnitude);
}

bool valid_utf8(ByteView bytes) {
  return utf8::valid(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::chrono::seconds lifetime_of(const Message& req) {
  auto v = req.get(stun::kLifetime);
  if (v && v->size() == 4) {
    std::uint32_t s = static_cast<std::uint32_t>((*v)[0]) << 24 |
                      static_cast<std::uint32_t>((*v)[1]) << 16 |
                      static_cast<std::uint32_t>((*v)[2]) << 8 | (*v)[3];
    return std::chrono::seconds(std::min(s, kMaxLifetime));
  }
  return std::chrono::seconds(kDefaultLifetime);
}

std::uint32_t seconds(std::chrono::seconds s) {
  return static_cast<std::uint32_t>(s.count());
}

}  // namespace

std::size_t AddressHash::operator()(const SocketAddress& a) const {
  std::uint64_t h = 1469598103934665603ULL;
  for (std::uint8_t b : a.ip_bytes())
    h = (h ^ b) * 1099511628211ULL;
  h = (h ^ a.port) * 1099511628211ULL;
  return static_cast<std::size_t>(h ^ static_cast<std::uint64_t>(a.family));
}

std::size_t ClientHash::operator()(const Client& c) const {
  return c.stream != 0 ? std::hash<std::uint64_t>{}(c.stream) : AddressHash{}(c.udp);
}

std::optional<ParsedUsername> parse_username(std::string_view username) {
  std::array<std::string_view, 4> fields;
  std::size_t start = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    std::size_t colon = username.find(':', start);
    if (colon == std::string_view::npos) return std::nullopt;
    fields[i] = username.substr(start, colon - start);
    start = colon + 1;
  }
  fields[3] = username.substr(start);
  auto expiry = parse_i64(fields[0]);
  auto token_expiry = parse_i64(fields[3]);
  if (!expiry || !token_expiry) return std::nullopt;
  ParsedUsername parsed;
  parsed.expiry = *expiry;
  if (*token_expiry > 0) parsed.owner.expires = *token_expiry;
  parsed.owner.token = std::string(fields[1]);
  parsed.owner.account = std::string(fields[2]);
  return parsed;
}

std::vector<SocketAddress> addresses(const Message& message, std::uint16_t type) {
  std::vector<SocketAddress> found;
  for (const auto& a : message.attributes)
    if (a.type == type)
      if (auto address = stun::parse_address(a.value, &message.transaction))
        found.push_back(*address);
  return found;
}

Message error_response(const Message& req, int code, std::string_view reason) {
  Message m;
  m.method = req.method;
  m.message_class = stun::kError;
  m.transaction = req.transaction;
  m.with_error_code(code, reason);
  return m;
}

Message success_response(const Message& req) {
  Message m;
  m.method = req.method;
  m.message_class = stun::kSuccess;
  m.transaction = req.transaction;
  return m;
}

Core::Core(std::array<std::uint8_t, 32> secret, std::string realm, std::string nonce,
           SocketAddress address)
    : secret_(secret), realm_(std::move(realm)), nonce_(std::move(nonce)), address_(address) {
  address_.port = 0;
}

const Allocation* Core::allocation(const Client& client) const {
  auto it = allocations_.find(client);
  return it == allocations_.end() ? nullptr : &it->second;
}

SocketAddress Core::ip_of(const SocketAddress& a) const {
  SocketAddress ip = a;
  ip.port = 0;
  return ip;
}

Bytes Core::challenge(const Message& req, int code, std::string_view reason) const {
  return error_response(req, code, reason)
      .with(stun::kRealm, realm_)
      .with(stun::kNonce, nonce_)
      .encode();
}

bool Core::forward(const Client& client, ByteView bytes, Outbox& out) const {
  // ChannelData (RFC 5766 11.4): the first two bits are 01.
  if (bytes.size() >= 4 && (bytes[0] & 0xC0) == 0x40) {
    std::uint16_t channel = read16(bytes.data());
    std::size_t length = read16(bytes.data() + 2);
    if (4 + length > bytes.size()) return true;
    auto it = allocations_.find(client);
    if (it == allocations_.end()) return true;
    auto bound = it->second.channels.find(channel);
    if (bound == it->second.channels.end()) return true;
    relay(it->second, bound->second.first, bytes.subspan(4, length), out);
    return true;
  }
  // Neither ChannelData nor STUN (whose first two bits are 0): dropped.
  if (bytes.size() < 2 || (bytes[0] & 0xC0) != 0) return true;
  // Requests and responses are for `handle`; indications have bits C1 and C0 of the type at 0 and 1
  // (RFC 5389 6).
  if ((bytes[0] & 0x01) != 0 || (bytes[1] & 0x10) == 0) return false;
  auto decoded = Message::decode(bytes);
  if (!decoded) return true;
  const Message& req = *decoded;
  if (req.method != stun::kSend) return true;
  auto peer = req.address(stun::kXorPeerAddress);
  auto data = req.get(stun::kDataAttribute);
  if (!peer || !data) return true;
  auto it = allocations_.find(client);
  if (it == allocations_.end() || !it->second.permissions.contains(ip_of(*peer))) return true;
  relay(it->second, *peer, *data, out);
  return true;
}

void Core::handle(const Client& client, const SocketAddress& source,
                  const std::shared_ptr<Sender>& sender, ByteView bytes, std::int64_t unix_now,
                  Instant now, Outbox& out) {
  if (forward(client, bytes, out)) return;

  auto decoded = Message::decode(bytes);
  if (!decoded) return;
  const Message& req = *decoded;
  if (req.message_class != stun::kRequest) return;

  if (req.method == stun::kBinding) {
    out.push_back(
        {sender, success_response(req).with_address(stun::kXorMappedAddress, source).encode()});
    return;
  }

  // Authentication: the allocation's stored key first, then the credential in USERNAME.
  std::optional<Owner> owner;
  std::array<std::uint8_t, 16> key{};
  if (auto it = allocations_.find(client); it != allocations_.end()) {
    const Allocation& a = it->second;
    bool token_gone = a.owner.expires && *a.owner.expires <= unix_now;
    if (!token_gone && req.method != stun::kAllocate && stun::verify_integrity(bytes, a.key)) {
      owner = a.owner;
      key = a.key;
    }
  }
  if (!owner) {
    auto unauthorized = [&] { out.push_back({sender, challenge(req, 401, "Unauthorized")}); };
    auto name = req.get(stun::kUsername);
    if (!name || !valid_utf8(*name)) return unauthorized();
    std::string_view username(reinterpret_cast<const char*>(name->data()), name->size());
    auto parsed = parse_username(username);
    if (!parsed || parsed->expiry <= unix_now) return unauthorized();
    if (revoked_.contains(parsed->owner.token)) return unauthorized();
    std::string pass = password(secret_, username);
    key = stun::long_term_key(username, realm_, pass);
    if (!stun::verify_integrity(bytes, key)) return unauthorized();
    owner = std::move(parsed->owner);
  }

  auto nonce = req.get(stun::kNonce);
  if (!nonce ||
      std::string_view(reinterpret_cast<const char*>(nonce->data()), nonce->size()) != nonce_) {
    out.push_back({sender, challenge(req, 438, "Stale Nonce")});
    return;
  }
  Message response = request(req, client, source, sender, *owner, key, now);
  out.push_back({sender, response.encode(ByteView(key))});
}

Message Core::request(const Message& req, const Client& client, const SocketAddress& source,
                      const std::shared_ptr<Sender>& sender, const Owner& owner,
                      const std::array<std::uint8_t, 16>& key, Instant now) {
  std::chrono::seconds lifetime = lifetime_of(req);
  auto it = allocations_.find(client);

  if (req.method == stun::kAllocate) {
    if (it != allocations_.end()) {
      // A retransmitted Allocate gets the same answer; its expiry stays.
      if (it->second.owner != owner) return error_response(req, 437, "Allocation Mismatch");
      return success_response(req)
          .with_address(stun::kXorRelayedAddress, it->second.relayed)
          .with_address(stun::kXorMappedAddress, source)
          .with_u32(stun::kLifetime, seconds(lifetime));
    }
    auto transport = req.get(stun::kRequestedTransport);
    if (!transport || transport->empty() || (*transport)[0] != kProtocolUdp)
      return error_response(req, 442, "Unsupported Transport Protocol");
    std::size_t same_token = 0;
    std::size_t same_account = 0;
    for (const auto& [c, a] : allocations_) {
      if (a.owner.token == owner.token) ++same_token;
      if (a.owner.account == owner.account) ++same_account;
    }
    if (same_token >= kAllocationsPerToken || same_account >= kAllocationsPerAccount)
      return error_response(req, 486, "Allocation Quota Reached");
    std::optional<SocketAddress> relayed;
    for (std::size_t i = 0; i < kPortTries && !relayed; ++i) {
      next_port_ =
          next_port_ == 65535 ? kFirstRelayPort : static_cast<std::uint16_t>(next_port_ + 1);
      SocketAddress candidate = address_;
      candidate.port = next_port_;
      if (!relays_.contains(candidate)) relayed = candidate;
    }
    if (!relayed) return error_response(req, 508, "Insufficient Capacity");
    Allocation a;
    a.owner = owner;
    a.key = key;
    a.expires = now + lifetime;
    a.relayed = *relayed;
    a.sender = sender;
    allocations_.emplace(client, std::move(a));
    relays_.emplace(*relayed, client);
    return success_response(req)
        .with_address(stun::kXorRelayedAddress, *relayed)
        .with_address(stun::kXorMappedAddress, source)
        .with_u32(stun::kLifetime, seconds(lifetime));
  }

  if (it == allocations_.end()) return error_response(req, 437, "Allocation Mismatch");
  Allocation& a = it->second;
  if (a.owner != owner) return error_response(req, 441, "Wrong Credentials");

  switch (req.method) {
    case stun::kRefresh:
      if (lifetime.count() > 0) {
        a.expires = now + lifetime;
      } else {
        release(client);
      }
      return success_response(req).with_u32(stun::kLifetime, seconds(lifetime));
    case stun::kCreatePermission: {
      auto peers = addresses(req, stun::kXorPeerAddress);
      if (peers.empty()) return error_response(req, 400, "Bad Request");
      for (const auto& p : peers)
        if (ip_of(p) != address_) return error_response(req, 403, "Forbidden");
      a.permissions[address_] = now + kPermissionLifetime;
      return success_response(req);
    }
    case stun::kChannelBind: {
      auto number = req.get(stun::kChannelNumber);
      if (!number || number->size() < 2) return error_response(req, 400, "Bad Request");
      std::uint16_t channel = read16(number->data());
      auto peer = req.address(stun::kXorPeerAddress);
      if (!peer) return error_response(req, 400, "Bad Request");
      if (channel < kFirstChannel || channel > kLastChannel)
        return error_response(req, 400, "Bad Request");
      if (ip_of(*peer) != address_) return error_response(req, 403, "Forbidden");
      if (auto bound = a.channels.find(channel);
          bound != a.channels.end() && bound->second.first != *peer)
        return error_response(req, 400, "Bad Request");
      if (auto bound = a.peers.find(*peer); bound != a.peers.end() && bound->second != channel)
        return error_response(req, 400, "Bad Request");
      a.channels[channel] = {*peer, now + kChannelLifetime};
      a.peers[*peer] = channel;
      a.permissions[address_] = now + kPermissionLifetime;
      return success_response(req);
    }
    default:
      return error_response(req, 400, "Bad Request");
  }
}

void Core::relay(const Allocation& from, const SocketAddress& peer, ByteView data,
                 Outbox& out) const {
  auto target_client = relays_.find(peer);
  if (target_client == relays_.end()) return;
  auto target = allocations_.find(target_client->second);
  if (target == allocations_.end()) return;
  const Allocation& to = target->second;
  // A closed relay: data never crosses accounts.
  if (to.owner.account != from.owner.account) return;
  if (data.size() > kMaxRelayedPayload || !to.permissions.contains(ip_of(from.relayed))) return;
  if (auto channel = to.peers.find(from.relayed); channel != to.peers.end()) {
    Bytes frame(4 + data.size());
    frame[0] = static_cast<std::uint8_t>(channel->second >> 8);
    frame[1] = static_cast<std::uint8_t>(channel->second);
    frame[2] = static_cast<std::uint8_t>(data.size() >> 8);
    frame[3] = static_cast<std::uint8_t>(data.size());
    std::copy(data.begin(), data.end(), frame.begin() + 4);
    out.push_back({to.sender, std::move(frame)});
    return;
  }
  out.push_back({to.sender, Message::make(stun::kData, stun::kIndication)
                                .with_address(stun::kXorPeerAddress, from.relayed)
                                .with(stun::kDataAttribute, data)
                                .encode()});
}

void Core::release(const Client& client) {
  auto it = allocations_.find(client);
  if (it == allocations_.end()) return;
  relays_.erase(it->second.relayed);
  allocations_.erase(it);
}

void Core::revoke(std::string_view token_id) {
  revoked_.emplace(token_id);
  std::vector<Client> gone;
  for (const auto& [c, a] : allocations_)
    if (a.owner.token == token_id) gone.push_back(c);
  for (const auto& c : gone)
    release(c);
}

void Core::sweep(std::int64_t unix_now, Instant now) {
  std::vector<Client> gone;
  // Named references rather than a structured binding: clang 14 cannot capture a binding.
  for (auto& entry : allocations_) {
    const auto& c = entry.first;
    auto& a = entry.second;
    std::erase_if(a.permissions, [&](const auto& p) { return p.second <= now; });
    std::erase_if(a.channels, [&](const auto& ch) { return ch.second.second <= now; });
    if (a.channels.empty()) {
      a.peers.clear();
    } else {
      std::erase_if(a.peers, [&](const auto& p) { return !a.channels.contains(p.second); });
    }
    if (a.expires <= now || (a.owner.expires && *a.owner.expires <= unix_now)) gone.push_back(c);
  }
  for (const auto& c : gone)
    release(c);
}

}  // namespace vornalith::cloud::turn
