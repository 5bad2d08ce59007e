#include "peer/turn_relay.hpp"

#include <gtest/gtest.h>

namespace vornalith::turn {
namespace {

stun::SocketAddress addr(const char* ip, std::uint16_t port) {
  return *stun::SocketAddress::parse(ip, port);
}

const stun::SocketAddress kRelayAddress = addr("203.0.113.5", 49152);
const stun::SocketAddress kPeer = addr("192.0.2.7", 5000);

Credentials learned(const char* nonce) {
  Credentials c{"user", "pass", "", "", {}};
  c.learn(stun::Message::make(stun::kAllocate, stun::kError)
              .with(stun::kRealm, "example.org")
              .with(stun::kNonce, nonce));
  return c;
}

// Plays the server: decodes what the client sent and writes answers.
struct Wire {
  Credentials server = learned("n1");

  stun::Message decode(const Bytes& frame) {
    auto m = stun::Message::decode(frame);
    EXPECT_TRUE(m);
    return m.value_or(stun::Message{});
  }
  Bytes success(const stun::Message& request) {
    stun::Message answer{{}, request.transaction, stun::kSuccess, request.method};
    return answer.encode(ByteView(server.key));
  }
  Bytes error(const stun::Message& request, int code, const char* nonce) {
    stun::Message answer{{}, request.transaction, stun::kError, request.method};
    return answer.with_error_code(code, "").with(stun::kNonce, nonce).encode();
  }
};

struct Relay : ::testing::Test {
  RelayCore core{learned("n1"), kRelayAddress, false};
  Wire wire;

  std::vector<stun::Message> sent() {
    std::vector<stun::Message> out;
    for (const Bytes& b : core.take_transmits())
      out.push_back(wire.decode(b));
    return out;
  }
};

TEST_F(Relay, FirstDatagramGoesAsSendIndicationBetweenPermissionAndChannelBind) {
  Bytes hello = {'h', 'i'};
  core.send_to(kPeer, hello);
  auto first = core.take_transmits();
  ASSERT_EQ(first.size(), 3u);
  auto permission = wire.decode(first[0]);
  EXPECT_EQ(permission.method, stun::kCreatePermission);
  EXPECT_EQ(permission.address(stun::kXorPeerAddress), addr("192.0.2.7", 0));
  EXPECT_TRUE(wire.server.verifies(first[0]));
  auto send = wire.decode(first[1]);
  EXPECT_EQ(send.method, stun::kSend);
  EXPECT_EQ(send.message_class, stun::kIndication);
  EXPECT_EQ(send.address(stun::kXorPeerAddress), kPeer);
  EXPECT_EQ(Bytes(send.get(stun::kDataAttribute)->begin(), send.get(stun::kDataAttribute)->end()),
            hello);
  EXPECT_FALSE(send.has(stun::kMessageIntegrity));
  EXPECT_FALSE(send.has(stun::kUsername));
  auto bind = wire.decode(first[2]);
  EXPECT_EQ(bind.method, stun::kChannelBind);
  EXPECT_EQ(bind.u32(stun::kChannelNumber), 0x40000000u);
  EXPECT_EQ(bind.address(stun::kXorPeerAddress), kPeer);
  // The authenticated requests carry the credentials in order after their own attributes.
  ASSERT_EQ(bind.attributes.size(), 7u);
  EXPECT_EQ(bind.attributes[2].type, stun::kUsername);
  EXPECT_EQ(bind.attributes[3].type, stun::kRealm);
  EXPECT_EQ(bind.attributes[4].type, stun::kNonce);

  // Before the binding succeeds: another Send indication and no second ChannelBind.
  core.send_to(kPeer, hello);
  auto second = sent();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].method, stun::kSend);

  core.handle_frame(wire.success(bind));
  core.send_to(kPeer, hello);
  auto third = core.take_transmits();
  ASSERT_EQ(third.size(), 1u);
  EXPECT_EQ(third[0], (Bytes{0x40, 0x00, 0x00, 0x02, 'h', 'i'}));
  EXPECT_EQ(core.pending_transactions(), 1u);  // the CreatePermission, never answered
}

TEST_F(Relay, SecondPeerOnTheSameAddressGetsItsOwnChannelOnly) {
  core.send_to(kPeer, Bytes{1});
  sent();
  core.send_to(addr("192.0.2.7", 5001), Bytes{1});
  auto out = sent();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].method, stun::kSend);
  EXPECT_EQ(out[1].method, stun::kChannelBind);
  EXPECT_EQ(out[1].u32(stun::kChannelNumber), 0x40010000u);
}

TEST(RelayFraming, ChannelDataIsPaddedOnStreamsOnly) {
  for (bool stream : {false, true}) {
    RelayCore core{learned("n1"), kRelayAddress, stream};
    Wire wire;
    core.send_to(kPeer, Bytes{1});
    auto bind = wire.decode(core.take_transmits()[2]);
    core.handle_frame(wire.success(bind));
    core.send_to(kPeer, Bytes{1, 2, 3, 4, 5});
    auto out = core.take_transmits();
    ASSERT_EQ(out.size(), 1u);
    Bytes expected = {0x40, 0x00, 0x00, 0x05, 1, 2, 3, 4, 5};
    if (stream) expected.insert(expected.end(), {0, 0, 0});
    EXPECT_EQ(out[0], expected);
  }
}

TEST_F(Relay, DeliversChannelDataAndDataIndications) {
  core.send_to(kPeer, Bytes{1});  // channel 0x4000, not bound yet
  sent();
  struct Case {
    Bytes frame;
    std::optional<Bytes> delivered;
  } cases[] = {
      {{0x40, 0x00, 0x00, 0x03, 7, 8, 9, 0}, Bytes{7, 8, 9}},  // padding not delivered
      {{0x40, 0x00, 0x00, 0x00}, Bytes{}},
      {{0x40, 0x00, 0x00, 0x05, 7, 8, 9, 0}, std::nullopt},  // shorter than its length
      {{0x40, 0x01, 0x00, 0x01, 7, 0, 0, 0}, std::nullopt},  // no such channel
      {{0x40, 0x00, 0x00}, std::nullopt},                    // not even a header
  };
  for (const Case& c : cases) {
    core.handle_frame(c.frame);
    auto packets = core.take_packets();
    if (c.delivered) {
      ASSERT_EQ(packets.size(), 1u);
      EXPECT_EQ(packets[0], (Packet{kPeer, kRelayAddress, *c.delivered}));
    } else {
      EXPECT_TRUE(packets.empty());
    }
  }

  // A Data indication from a peer without a permission is delivered; one missing DATA is not.
  auto stranger = addr("198.51.100.1", 9);
  core.handle_frame(stun::Message::make(stun::kData, stun::kIndication)
                        .with_address(stun::kXorPeerAddress, stranger)
                        .with(stun::kDataAttribute, Bytes{5})
                        .encode());
  core.handle_frame(stun::Message::make(stun::kData, stun::kIndication)
                        .with_address(stun::kXorPeerAddress, stranger)
                        .encode());
  auto packets = core.take_packets();
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0], (Packet{stranger, kRelayAddress, Bytes{5}}));
}

TEST_F(Relay, AnswersMustVerifyExceptChallenges) {
  core.send_to(kPeer, Bytes{1});
  auto bind = sent()[2];
  stun::Message answer{{}, bind.transaction, stun::kSuccess, stun::kChannelBind};
  Credentials other = learned("n1");
  other.password = "wrong";
  other.learn(stun::Message{});
  for (const Bytes& forged : {answer.encode(), answer.encode(ByteView(other.key))}) {
    core.handle_frame(forged);
    core.send_to(kPeer, Bytes{1});
    EXPECT_EQ(sent()[0].method, stun::kSend);  // still not bound
  }
  EXPECT_EQ(core.pending_transactions(), 2u);
  core.handle_frame(wire.success(bind));
  EXPECT_EQ(core.pending_transactions(), 1u);
}

TEST_F(Relay, StaleNonceLearnsAndRetriesOnce) {
  core.send_to(kPeer, Bytes{1});
  auto bind = sent()[2];
  core.handle_frame(wire.error(bind, 438, "n2"));
  auto retry = sent();
  ASSERT_EQ(retry.size(), 1u);
  EXPECT_EQ(retry[0].method, stun::kChannelBind);
  EXPECT_NE(retry[0].transaction, bind.transaction);
  auto nonce = retry[0].get(stun::kNonce);
  EXPECT_EQ(std::string(nonce->begin(), nonce->end()), "n2");
  EXPECT_EQ(core.credentials().nonce, "n2");

  core.handle_frame(wire.error(retry[0], 438, "n3"));
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(core.credentials().nonce, "n3");

  // The release goes out with the latest nonce and the key.
  Bytes release = core.release();
  auto refresh = wire.decode(release);
  EXPECT_EQ(refresh.method, stun::kRefresh);
  EXPECT_EQ(refresh.u32(stun::kLifetime), 0u);
  nonce = refresh.get(stun::kNonce);
  EXPECT_EQ(std::string(nonce->begin(), nonce->end()), "n3");
  EXPECT_TRUE(wire.server.verifies(release));
}

TEST_F(Relay, TickRefreshesPermissionsAndChannels) {
  core.send_to(kPeer, Bytes{1});
  core.send_to(addr("192.0.2.8", 1), Bytes{1});
  sent();
  core.tick();
  auto out = sent();
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[0].method, stun::kRefresh);
  EXPECT_EQ(out[0].u32(stun::kLifetime), 600u);
  EXPECT_EQ(out[1].method, stun::kCreatePermission);
  EXPECT_EQ(out[2].method, stun::kCreatePermission);
  EXPECT_EQ(out[3].method, stun::kChannelBind);
  EXPECT_EQ(out[4].method, stun::kChannelBind);
}

TEST_F(Relay, EmptiesTransactionsAtTheLimit) {
  core.send_to(kPeer, Bytes{1});
  auto bind = sent()[2];
  while (core.pending_transactions() < kMaxTransactions)
    core.tick();
  sent();
  core.tick();  // the first submission of this tick empties the map
  EXPECT_LT(core.pending_transactions(), 10u);
  core.take_transmits();
  core.handle_frame(wire.success(bind));  // a late answer: no longer known
  core.send_to(kPeer, Bytes{1});
  EXPECT_EQ(sent()[0].method, stun::kSend);
}

TEST_F(Relay, StopsGivingChannelsAfter4096Peers) {
  for (std::uint32_t i = 0; i < 4097; ++i) {
    core.send_to(addr("10.0.0.1", static_cast<std::uint16_t>(1 + i)), Bytes{1});
  }
  auto out = sent();
  // The first peer: permission, Send, ChannelBind; then Send and ChannelBind for each of the
  // 4095 others with a channel; the last one gets a Send indication alone.
  ASSERT_EQ(out.size(), 3u + 4095u * 2u + 1u);
  EXPECT_EQ(out[out.size() - 2].u32(stun::kChannelNumber), 0x4FFF0000u);
  EXPECT_EQ(out.back().method, stun::kSend);
}

TEST(RefreshPeriod, FollowsTheLifetime) {
  struct Case {
    std::uint32_t lifetime;
    long seconds;
  } cases[] = {{600, 240}, {3600, 240}, {100, 50}, {62, 31}, {61, 30}, {0, 30}};
  for (const Case& c : cases)
    EXPECT_EQ(refresh_period(c.lifetime).count(), c.seconds) << c.lifetime;
}

}  // namespace
}  // namespace vornalith::turn
