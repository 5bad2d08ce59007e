#include "cloud-core/turn_relay_core.hpp"

#include <gtest/gtest.h>

#include "cloud-core/relay_credentials.hpp"

namespace vornalith::cloud::turn {
namespace turn_relay_core_test {

using stun::Message;
using namespace std::chrono_literals;

constexpr std::int64_t kUnixNow = 1'700'000'000;
const Instant kStart{};

struct Recorder : Sender {
  std::vector<Bytes> sent;
  void send(Bytes bytes) override { sent.push_back(std::move(bytes)); }
};

SocketAddress ip(std::string_view text, std::uint16_t port) {
  return *SocketAddress::parse(text, port);
}

const SocketAddress kRelayIp = ip("203.0.113.7", 0);

std::array<std::uint8_t, 32> secret() {
  std::array<std::uint8_t, 32> s{};
  for (std::size_t i = 0; i < s.size(); ++i)
    s[i] = static_cast<std::uint8_t>(i * 7);
  return s;
}

// One client of the relay: its own sender, source address and credential.
struct Peer {
  Core* core;
  Client client;
  SocketAddress source;
  std::shared_ptr<Recorder> sender = std::make_shared<Recorder>();
  std::string username;
  std::string nonce = std::string(32, 'a');
  std::array<std::uint8_t, 16> key{};
  Bytes last;  // the last reply's bytes

  Peer(Core& c, Client cl, SocketAddress src, std::string token, std::string account,
       std::int64_t expiry = kUnixNow + 100, std::int64_t token_expiry = 0)
      : core(&c), client(cl), source(src) {
    username =
        std::to_string(expiry) + ":" + token + ":" + account + ":" + std::to_string(token_expiry);
    key = stun::long_term_key(username, c.realm(), password(c.secret(), username));
  }

  Message signed_request(std::uint16_t method) const {
    Message m = Message::make(method, stun::kRequest);
    m.with(stun::kUsername, username).with(stun::kRealm, core->realm()).with(stun::kNonce, nonce);
    return m;
  }

  // Sends and returns the one reply decoded.
  std::optional<Message> exchange(const Bytes& bytes, Instant now = kStart,
                                  std::int64_t unix_now = kUnixNow) {
    Outbox out;
    core->handle(client, source, sender, bytes, unix_now, now, out);
    if (out.size() != 1 || out[0].to != sender) return std::nullopt;
    last = out[0].bytes;
    return Message::decode(last);
  }
  std::optional<Message> call(Message m, Instant now = kStart) {
    return exchange(m.encode(ByteView(key)), now);
  }
  std::optional<Message> allocate(Instant now = kStart) {
    return call(std::move(signed_request(stun::kAllocate)
                              .with(stun::kRequestedTransport,
                                    std::array<std::uint8_t, 4>{kProtocolUdp, 0, 0, 0})),
                now);
  }
  SocketAddress relayed() const { return core->allocation(client)->relayed; }
  void permit(const SocketAddress& peer) {
    auto r = call(std::move(
        signed_request(stun::kCreatePermission).with_address(stun::kXorPeerAddress, peer)));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->message_class, stun::kSuccess);
  }
};

int code_of(const std::optional<Message>& m) {
  if (!m) return -1;
  if (m->message_class == stun::kSuccess) return 200;
  return m->error_code().value_or(-2);
}

struct CoreTest : testing::Test {
  Core core{secret(), "cloud.example", std::string(32, 'a'), kRelayIp};
};

TEST_F(CoreTest, BindingAnswersWithoutCredentials) {
  Peer p(core, Client::of_udp(ip("198.51.100.1", 4000)), ip("198.51.100.1", 4000), "t", "acct");
  auto r = p.exchange(Message::make(stun::kBinding, stun::kRequest).encode());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->message_class, stun::kSuccess);
  EXPECT_EQ(r->address(stun::kXorMappedAddress), p.source);
  EXPECT_FALSE(r->has(stun::kMessageIntegrity));
}

TEST_F(CoreTest, ChallengeThenAllocate) {
  Peer p(core, Client::of_udp(ip("198.51.100.1", 4000)), ip("198.51.100.1", 4000), "t", "acct");
  auto bare = Message::make(stun::kAllocate, stun::kRequest)
                  .with(stun::kRequestedTransport, std::array<std::uint8_t, 4>{17, 0, 0, 0});
  auto challenge = p.exchange(bare.encode());
  ASSERT_EQ(code_of(challenge), 401);
  EXPECT_FALSE(challenge->has(stun::kMessageIntegrity));
  auto realm = challenge->get(stun::kRealm);
  auto nonce = challenge->get(stun::kNonce);
  ASSERT_TRUE(realm && nonce);
  EXPECT_EQ(std::string(realm->begin(), realm->end()), "cloud.example");
  EXPECT_EQ(nonce->size(), 32u);

  auto r = p.allocate();
  ASSERT_EQ(code_of(r), 200);
  EXPECT_EQ(r->address(stun::kXorRelayedAddress), ip("203.0.113.7", 49153));
  EXPECT_EQ(r->address(stun::kXorMappedAddress), p.source);
  EXPECT_EQ(r->u32(stun::kLifetime), 600u);
  // Integrity-protected with the long-term key.
  EXPECT_TRUE(stun::verify_integrity(p.last, p.key));
}

TEST_F(CoreTest, AuthenticationRefusals) {
  struct Case {
    std::string what;
    std::function<Bytes(Peer&)> request;
    int code;
  };
  auto allocate = [](Peer& p) {
    return p.signed_request(stun::kAllocate)
        .with(stun::kRequestedTransport, std::array<std::uint8_t, 4>{17, 0, 0, 0});
  };
  std::vector<Case> cases = {
      {"no nonce",
       [&](Peer& p) {
         Message m = Message::make(stun::kAllocate, stun::kRequest);
         m.with(stun::kUsername, p.username);
         m.with(stun::kRequestedTransport, std::array<std::uint8_t, 4>{17, 0, 0, 0});
         return m.encode(ByteView(p.key));
       },
       438},
      {"other nonce",
       [&](Peer& p) {
         p.nonce = std::string(32, 'b');
         return allocate(p).encode(ByteView(p.key));
       },
       438},
      {"wrong password",
       [&](Peer& p) {
         auto wrong = stun::long_term_key(p.username, "cloud.example", "guess");
         return allocate(p).encode(ByteView(wrong));
       },
       401},
      {"credential expiring now",
       [&](Peer& p) {
         p.username = std::to_string(kUnixNow) + ":t:acct:0";
         p.key = stun::long_term_key(p.username, "cloud.example", password(secret(), p.username));
         return allocate(p).encode(ByteView(p.key));
       },
       401},
      {"three fields",
       [&](Peer& p) {
         p.username = std::to_string(kUnixNow + 9) + ":t:acct";
         p.key = stun::long_term_key(p.username, "cloud.example", password(secret(), p.username));
         return allocate(p).encode(ByteView(p.key));
       },
       401},
      {"tampered after signing",
       [&](Peer& p) {
         Bytes b = allocate(p).encode(ByteView(p.key));
         b[21] ^= 1;  // inside the first attribute's header
         return b;
       },
       401},
      {"no username", [&](Peer& p) { return allocate(p).encode(); }, 401},
      {"TCP transport",
       [&](Peer& p) {
         return p.signed_request(stun::kAllocate)
             .with(stun::kRequestedTransport, std::array<std::uint8_t, 4>{6, 0, 0, 0})
             .encode(ByteView(p.key));
       },
       442},
      {"no transport",
       [&](Peer& p) { return p.signed_request(stun::kAllocate).encode(ByteView(p.key)); }, 442},
      {"refresh without allocation",
       [&](Peer& p) { return p.signed_request(stun::kRefresh).encode(ByteView(p.key)); }, 437},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    Core fresh{secret(), "cloud.example", std::string(32, 'a'), kRelayIp};
    Peer p(fresh, Client::of_stream(1), ip("198.51.100.1", 4000), "t", "acct");
    EXPECT_EQ(code_of(p.exchange(tc.request(p))), tc.code);
    EXPECT_EQ(fresh.allocation_count(), 0u);
  }
}

TEST_F(CoreTest, LifetimesAndRelease) {
  Peer p(core, Client::of_stream(1), ip("198.51.100.1", 1), "t", "acct");
  auto with_lifetime = [&](std::uint16_t method, std::uint32_t seconds) {
    Message m = p.signed_request(method);
    m.with(stun::kRequestedTransport, std::array<std::uint8_t, 4>{17, 0, 0, 0});
    m.with_u32(stun::kLifetime, seconds);
    return p.call(m);
  };
  EXPECT_EQ(with_lifetime(stun::kAllocate, 7200)->u32(stun::kLifetime), 3600u);
  EXPECT_EQ(core.allocation(p.client)->expires, kStart + 3600s);
  // A repeated Allocate answers the same address and leaves the expiry alone.
  auto again = with_lifetime(stun::kAllocate, 60);
  EXPECT_EQ(again->address(stun::kXorRelayedAddress), p.relayed());
  EXPECT_EQ(core.allocation(p.client)->expires, kStart + 3600s);
  auto gone = with_lifetime(stun::kRefresh, 0);
  EXPECT_EQ(gone->u32(stun::kLifetime), 0u);
  EXPECT_EQ(core.allocation_count(), 0u);
  EXPECT_EQ(core.relay_count(), 0u);
  EXPECT_EQ(code_of(with_lifetime(stun::kRefresh, 600)), 437);
}

TEST_F(CoreTest, QuotasPerTokenAndAccount) {
  std::uint64_t n = 0;
  for (int i = 0; i < 64; ++i) {
    Peer p(core, Client::of_stream(++n), ip("198.51.100.1", 1), "t", "acct");
    ASSERT_EQ(code_of(p.allocate()), 200) << i;
  }
  Peer p65(core, Client::of_stream(++n), ip("198.51.100.1", 1), "t", "acct");
  EXPECT_EQ(code_of(p65.allocate()), 486);
  for (int t = 1; t < 4; ++t)
    for (int i = 0; i < 64; ++i) {
      Peer p(core, Client::of_stream(++n), ip("198.51.100.1", 1), "t" + std::to_string(t), "acct");
      ASSERT_EQ(code_of(p.allocate()), 200);
    }
  Peer other_token(core, Client::of_stream(++n), ip("198.51.100.1", 1), "t9", "acct");
  EXPECT_EQ(code_of(other_token.allocate()), 486);
  Peer other_account(core, Client::of_stream(++n), ip("198.51.100.1", 1), "t9", "acct2");
  EXPECT_EQ(code_of(other_account.allocate()), 200);
}

TEST_F(CoreTest, PortsWrapAround) {
  Peer a(core, Client::of_stream(1), ip("198.51.100.1", 1), "t", "acct");
  ASSERT_EQ(code_of(a.allocate()), 200);
  EXPECT_EQ(a.relayed().port, 49153);
  // Walk the counter to the top: allocate and release until 65535 was handed out.
  std::uint64_t n = 2;
  for (int port = 49154; port <= 65535; ++port) {
    Peer p(core, Client::of_stream(n++), ip("198.51.100.1", 1), "t", "acct");
    ASSERT_EQ(code_of(p.allocate()), 200);
    core.release(p.client);
  }
  Peer wrapped(core, Client::of_stream(n++), ip("198.51.100.1", 1), "t", "acct");
  ASSERT_EQ(code_of(wrapped.allocate()), 200);
  EXPECT_EQ(wrapped.relayed().port, 49152);
  // 49153 is still held by `a` and is skipped.
  Peer next(core, Client::of_stream(n++), ip("198.51.100.1", 1), "t", "acct");
  ASSERT_EQ(code_of(next.allocate()), 200);
  EXPECT_EQ(next.relayed().port, 49154);
}

struct Pair : CoreTest {
  Peer x{core, Client::of_stream(1), ip("198.51.100.1", 1000), "tx", "acct"};
  Peer y{core, Client::of_udp(ip("198.51.100.2", 2000)), ip("198.51.100.2", 2000), "ty", "acct"};

  void SetUp() override {
    ASSERT_EQ(code_of(x.allocate()), 200);
    ASSERT_EQ(code_of(y.allocate()), 200);
  }
  Outbox send_indication(Peer& from, const SocketAddress& to, std::size_t size) {
    Outbox out;
    Bytes data(size, 0x5A);
    core.handle(from.client, from.source, from.sender,
                Message::make(stun::kSend, stun::kIndication)
                    .with_address(stun::kXorPeerAddress, to)
                    .with(stun::kDataAttribute, data)
                    .encode(),
                kUnixNow, kStart, out);
    return out;
  }
};

TEST_F(Pair, PermissionsAndForwarding) {
  // X may send once it has a permission of its own, and Y receives once it permits X.
  EXPECT_TRUE(send_indication(x, y.relayed(), 10).empty());
  x.permit(y.relayed());
  EXPECT_TRUE(send_indication(x, y.relayed(), 10).empty());
  y.permit(x.relayed());
  auto out = send_indication(x, y.relayed(), 10);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].to, y.sender);
  auto data = Message::decode(out[0].bytes);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->method, stun::kData);
  EXPECT_EQ(data->message_class, stun::kIndication);
  EXPECT_EQ(data->address(stun::kXorPeerAddress), x.relayed());
  EXPECT_EQ(data->get(stun::kDataAttribute)->size(), 10u);

  // Once Y binds a channel to X it receives ChannelData.
  auto bound = y.call(
      std::move(y.signed_request(stun::kChannelBind)
                    .with(stun::kChannelNumber, std::array<std::uint8_t, 4>{0x40, 0x01, 0, 0})
                    .with_address(stun::kXorPeerAddress, x.relayed())));
  ASSERT_EQ(code_of(bound), 200);
  out = send_indication(x, y.relayed(), 5);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].bytes, (Bytes{0x40, 0x01, 0, 5, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A}));

  // Y's ChannelData to X arrives as a Data indication: X bound no channel.
  Outbox back;
  core.handle(y.client, y.source, y.sender, Bytes{0x40, 0x01, 0, 2, 7, 8, 0, 0}, kUnixNow, kStart,
              back);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(Message::decode(back[0].bytes)->get(stun::kDataAttribute)->size(), 2u);

  // Truncated ChannelData and unbound channels are dropped.
  Outbox none;
  core.handle(y.client, y.source, y.sender, Bytes{0x40, 0x01, 0, 9, 7}, kUnixNow, kStart, none);
  core.handle(y.client, y.source, y.sender, Bytes{0x50, 0x00, 0, 1, 7}, kUnixNow, kStart, none);
  EXPECT_TRUE(none.empty());
}

// The data path runs on a core it may not change: it relays or drops data and leaves every other
// message, unanswered, to `handle`.
TEST_F(Pair, ForwardTakesDataAndLeavesTheRest) {
  x.permit(y.relayed());
  y.permit(x.relayed());
  Bytes indication = Message::make(stun::kSend, stun::kIndication)
                         .with_address(stun::kXorPeerAddress, y.relayed())
                         .with(stun::kDataAttribute, Bytes(3, 1))
                         .encode();
  struct Case {
    const char* name;
    Bytes bytes;
    bool forwarded;
    std::size_t out;
  };
  const Case cases[] = {
      {"send indication", indication, true, 1},
      {"data indication", Message::make(stun::kData, stun::kIndication).encode(), true, 0},
      {"unbound channel", Bytes{0x40, 0x02, 0, 1, 7, 0, 0, 0}, true, 0},
      {"neither STUN nor ChannelData", Bytes{0x80, 0, 0, 0}, true, 0},
      {"one byte", Bytes{0}, true, 0},
      {"binding request", Message::make(stun::kBinding, stun::kRequest).encode(), false, 0},
      {"refresh request", x.signed_request(stun::kRefresh).encode(ByteView(x.key)), false, 0},
      {"binding answer", success_response(Message::make(stun::kBinding, stun::kRequest)).encode(),
       false, 0},
  };
  const Core& reader = core;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outbox out;
    EXPECT_EQ(reader.forward(x.client, c.bytes, out), c.forwarded);
    EXPECT_EQ(out.size(), c.out);
  }
}

TEST_F(Pair, PayloadBound) {
  x.permit(y.relayed());
  y.permit(x.relayed());
  EXPECT_EQ(send_indication(x, y.relayed(), kMaxRelayedPayload).size(), 1u);
  EXPECT_TRUE(send_indication(x, y.relayed(), kMaxRelayedPayload + 1).empty());
}

TEST_F(Pair, NoDataAcrossAccounts) {
  Peer z(core, Client::of_stream(7), ip("198.51.100.3", 1), "tz", "other");
  ASSERT_EQ(code_of(z.allocate()), 200);
  z.permit(x.relayed());
  x.permit(z.relayed());
  EXPECT_TRUE(send_indication(x, z.relayed(), 10).empty());
}

TEST_F(Pair, RequestRefusalsOnAnAllocation) {
  auto channel_bind = [&](std::uint16_t number, std::optional<SocketAddress> peer,
                          std::size_t number_size = 4) {
    Message m = y.signed_request(stun::kChannelBind);
    Bytes value = {static_cast<std::uint8_t>(number >> 8), static_cast<std::uint8_t>(number), 0, 0};
    value.resize(number_size);
    m.with(stun::kChannelNumber, value);
    if (peer) m.with_address(stun::kXorPeerAddress, *peer);
    return code_of(y.call(m));
  };
  EXPECT_EQ(channel_bind(0x5000, x.relayed()), 400);
  EXPECT_EQ(channel_bind(0x3FFF, x.relayed()), 400);
  EXPECT_EQ(channel_bind(0x4000, std::nullopt), 400);
  EXPECT_EQ(channel_bind(0x4000, x.relayed(), 1), 400);
  EXPECT_EQ(channel_bind(0x4000, ip("192.0.2.1", 5)), 403);
  EXPECT_EQ(channel_bind(0x4FFF, x.relayed()), 200);
  EXPECT_EQ(channel_bind(0x4FFF, x.relayed()), 200);  // a refresh
  EXPECT_EQ(channel_bind(0x4FFF, ip("203.0.113.7", 1)), 400);
  EXPECT_EQ(channel_bind(0x4001, x.relayed()), 400);

  EXPECT_EQ(code_of(y.call(y.signed_request(stun::kCreatePermission))), 400);
  EXPECT_EQ(
      code_of(y.call(std::move(y.signed_request(stun::kCreatePermission)
                                   .with_address(stun::kXorPeerAddress, x.relayed())
                                   .with_address(stun::kXorPeerAddress, ip("192.0.2.1", 5))))),
      403);
  EXPECT_EQ(code_of(y.call(y.signed_request(0x00A))), 400);

  // Another token of the same account: a Refresh gets 441, an Allocate on this client 437.
  Peer other(core, y.client, y.source, "ty2", "acct");
  EXPECT_EQ(code_of(other.call(other.signed_request(stun::kRefresh))), 441);
  EXPECT_EQ(code_of(other.allocate()), 437);
}

TEST_F(Pair, RevokeDropsAllocationsAndBarsTheToken) {
  core.revoke("ty");
  EXPECT_FALSE(core.has_allocation(y.client));
  EXPECT_TRUE(core.has_allocation(x.client));
  EXPECT_EQ(code_of(y.allocate()), 401);
}

TEST_F(Pair, SweepDropsExpiredThingsOnly) {
  y.permit(x.relayed());
  ASSERT_EQ(code_of(y.call(std::move(
                y.signed_request(stun::kChannelBind)
                    .with(stun::kChannelNumber, std::array<std::uint8_t, 4>{0x40, 0, 0, 0})
                    .with_address(stun::kXorPeerAddress, x.relayed())))),
            200);
  core.sweep(kUnixNow, kStart + 299s);
  EXPECT_EQ(core.allocation(y.client)->permissions.size(), 1u);
  core.sweep(kUnixNow, kStart + 300s);
  EXPECT_TRUE(core.allocation(y.client)->permissions.empty());
  EXPECT_EQ(core.allocation(y.client)->channels.size(), 1u);
  core.sweep(kUnixNow, kStart + 599s);
  EXPECT_EQ(core.allocation_count(), 2u);
  core.sweep(kUnixNow, kStart + 600s);
  EXPECT_EQ(core.allocation_count(), 0u);
  EXPECT_EQ(core.relay_count(), 0u);
}

TEST_F(CoreTest, TokenExpiryEndsAllocationAtSweepAndRefusesStoredKey) {
  Peer p(core, Client::of_stream(1), ip("198.51.100.1", 1), "t", "acct", kUnixNow + 100,
         kUnixNow + 50);
  ASSERT_EQ(code_of(p.allocate()), 200);
  ASSERT_EQ(core.allocation(p.client)->owner.expires, kUnixNow + 50);
  core.sweep(kUnixNow + 49, kStart);
  EXPECT_EQ(core.allocation_count(), 1u);
  core.sweep(kUnixNow + 50, kStart);
  EXPECT_EQ(core.allocation_count(), 0u);
}

TEST(TurnUsername, Parsing) {
  struct Case {
    std::string text;
    bool ok;
    std::int64_t expiry = 0;
    std::optional<std::int64_t> token_expiry;
  };
  for (const auto& tc : std::vector<Case>{
           {"100:t:a:0", true, 100, std::nullopt},
           {"+100:t:a:-5", true, 100, std::nullopt},
           {"100:t:a:7", true, 100, 7},
           {"100:t:a:7:extra", false},
           {"100::", false},
           {"100", false},
           {"1 00:t:a:0", false},
           {"+-1:t:a:0", false},
           {"99999999999999999999:t:a:0", false},
           {":t:a:0", false},
       }) {
    auto parsed = parse_username(tc.text);
    EXPECT_EQ(parsed.has_value(), tc.ok) << tc.text;
    if (parsed && tc.ok) {
      EXPECT_EQ(parsed->expiry, tc.expiry);
      EXPECT_EQ(parsed->owner.expires, tc.token_expiry);
    }
  }
}

}  // namespace turn_relay_core_test
}  // namespace vornalith::cloud::turn
