#include "peer/turn_connection.hpp"

#include <gtest/gtest.h>

namespace vornalith::turn {
namespace {

stun::Message answer(std::uint16_t cls) {
  return stun::Message{{}, {}, cls, stun::kAllocate};
}

TEST(Credentials, LearnsRealmAndNonceAndSignsWithTheKey) {
  Credentials c{"user", "pass", "", "", {}};
  // Before any challenge the empty key still signs.
  Bytes early = c.authenticated(allocate_request());
  EXPECT_TRUE(stun::verify_integrity(early, Bytes{}));

  c.learn(answer(stun::kError)
              .with(stun::kRealm,
                    "re\xFF"
                    "alm")
              .with(stun::kNonce, "abc"));
  EXPECT_EQ(c.realm,
            "re\xEF\xBF\xBD"
            "alm");
  EXPECT_EQ(c.nonce, "abc");
  auto key = stun::long_term_key("user",
                                 "re\xEF\xBF\xBD"
                                 "alm",
                                 "pass");
  EXPECT_EQ(c.key, Bytes(key.begin(), key.end()));

  // Without REALM or NONCE both stay; the key is computed again all the same.
  c.password = "other";
  c.learn(answer(stun::kError));
  EXPECT_EQ(c.nonce, "abc");
  key = stun::long_term_key("user",
                            "re\xEF\xBF\xBD"
                            "alm",
                            "other");
  EXPECT_EQ(c.key, Bytes(key.begin(), key.end()));

  auto request = allocate_request();
  auto wire = c.authenticated(request);
  auto decoded = stun::Message::decode(wire);
  ASSERT_TRUE(decoded);
  std::vector<std::uint16_t> types;
  for (const auto& a : decoded->attributes)
    types.push_back(a.type);
  EXPECT_EQ(types, (std::vector<std::uint16_t>{stun::kRequestedTransport, stun::kUsername,
                                               stun::kRealm, stun::kNonce, stun::kMessageIntegrity,
                                               stun::kFingerprint}));
  EXPECT_EQ(decoded->transaction, request.transaction);
  EXPECT_TRUE(c.verifies(wire));
}

TEST(Credentials, InvalidUtf8BecomesReplacementCharacters) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"a\x80"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},  // a truncated sequence is one replacement
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogates are invalid
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) {
    Credentials creds{"u", "p", "", "", {}};
    creds.learn(answer(stun::kError).with(stun::kRealm, std::string_view(c.in)));
    EXPECT_EQ(creds.realm, c.out) << c.in;
  }
}

TEST(StreamFraming, ReadsPaddedChannelDataAndStunLengths) {
  struct Case {
    std::array<std::uint8_t, 4> head;
    std::size_t rest;
  } cases[] = {
      {{0x40, 0x00, 0x00, 0x05}, 8},                                   // 12-byte frame
      {{0x40, 0x00, 0x00, 0x00}, 0},                                   // the header alone
      {{0x7F, 0xFF, 0x00, 0x04}, 4},  {{0x01, 0x01, 0x00, 0x08}, 24},  // 28-byte message
      {{0x00, 0x01, 0x00, 0x00}, 16},
  };
  for (const Case& c : cases)
    EXPECT_EQ(stream_frame_rest(c.head), c.rest);
}

TEST(Retransmission, ScheduleAndAttempts) {
  std::vector<long> waits;
  for (int n = 0; n < kUdpAttempts; ++n)
    waits.push_back(retransmission_timeout(n).count());
  EXPECT_EQ(waits, (std::vector<long>{250, 500, 1000, 2000, 2000, 2000, 2000}));
  EXPECT_EQ(max_attempts(Transport::Udp), 7);
  EXPECT_EQ(max_attempts(Transport::Tcp), 3);
  EXPECT_EQ(max_attempts(Transport::Tls), 3);
}

TEST(Answers, AuthenticatedAnswersMustVerifyUnlessChallenges) {
  Credentials c{"user", "pass", "realm", "nonce", {}};
  c.learn(stun::Message{});
  auto request = allocate_request();
  auto make = [&](std::uint16_t cls, std::optional<int> code, bool sign) {
    stun::Message m{{}, request.transaction, cls, stun::kAllocate};
    if (code) m.with_error_code(*code, "");
    return sign ? m.encode(ByteView(c.key)) : m.encode();
  };
  struct Case {
    std::uint16_t cls;
    std::optional<int> code;
    bool signed_;
    bool taken;
  } cases[] = {
      {stun::kSuccess, std::nullopt, true, true}, {stun::kSuccess, std::nullopt, false, false},
      {stun::kError, 401, false, true},           {stun::kError, 438, false, true},
      {stun::kError, 403, false, false},          {stun::kError, 403, true, true},
  };
  for (const Case& k : cases) {
    Bytes frame = make(k.cls, k.code, k.signed_);
    auto m = stun::Message::decode(frame);
    EXPECT_EQ(takes_answer(c, true, *m, frame), k.taken);
    EXPECT_TRUE(takes_answer(c, false, *m, frame));
  }
}

TEST(Answers, FinalAllocateAnswer) {
  auto relayed = *stun::SocketAddress::parse("203.0.113.5", 49152);
  auto success = [&] {
    return answer(stun::kSuccess).with_address(stun::kXorRelayedAddress, relayed);
  };
  auto lifetime = [](const stun::Message& m) { return allocation_of(m).value().lifetime; };
  EXPECT_EQ(
      lifetime(success().with(stun::kLifetime, std::array<std::uint8_t, 4>{0, 0, 0x0E, 0x10})),
      3600u);
  EXPECT_EQ(lifetime(success()), 600u);
  EXPECT_EQ(lifetime(success().with(stun::kLifetime, Bytes{0x0E, 0x10})), 600u);
  EXPECT_EQ(allocation_of(success()).value().relayed, relayed);

  EXPECT_EQ(allocation_of(answer(stun::kSuccess)).error().what(), "no relayed address");
  EXPECT_EQ(allocation_of(answer(stun::kError).with_error_code(438, "Stale Nonce")).error().what(),
            "TURN allocation failed with error Some(438)");
  EXPECT_EQ(allocation_of(answer(stun::kError)).error().what(),
            "TURN allocation failed with error None");
}

}  // namespace
}  // namespace vornalith::turn
