#include "proto/stun/message.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace vornalith::stun {
namespace {

Message fixed(std::uint16_t method, std::uint16_t message_class) {
  Message m;
  m.method = method;
  m.message_class = message_class;
  for (std::size_t i = 0; i < m.transaction.size(); ++i)
    m.transaction[i] = static_cast<uint8_t>(i);
  return m;
}

std::uint16_t length_field(const Bytes& b) {
  return static_cast<std::uint16_t>(b[2] << 8 | b[3]);
}

TEST(Message, EncodesEmptyBindingWithAndWithoutKey) {
  Message m = fixed(kBinding, kRequest);
  Bytes plain = m.encode();
  ASSERT_EQ(plain.size(), 28u);
  EXPECT_EQ(length_field(plain), 8);
  EXPECT_EQ(plain[20], 0x80);
  EXPECT_EQ(plain[21], 0x28);
  EXPECT_TRUE(verify_fingerprint(plain));

  Bytes keyed = m.encode(Bytes{});  // the empty key still adds MESSAGE-INTEGRITY
  ASSERT_EQ(keyed.size(), 52u);
  EXPECT_EQ(length_field(keyed), 32);
  EXPECT_EQ(keyed[21], 0x08);
  EXPECT_EQ(keyed[45], 0x28);
  EXPECT_TRUE(verify_integrity(keyed, Bytes{}));
  EXPECT_TRUE(verify_fingerprint(keyed));
  EXPECT_FALSE(verify_integrity(plain, Bytes{}));  // none there
}

TEST(Message, PadsValuesWithZerosAndKeepsTheirLength) {
  Bytes wire = fixed(kBinding, kRequest).with(kUsername, "abcde").encode();
  Bytes expected_attribute = {0x00, 0x06, 0x00, 0x05, 'a', 'b', 'c', 'd', 'e', 0, 0, 0};
  EXPECT_EQ(Bytes(wire.begin() + 20, wire.begin() + 32), expected_attribute);
}

TEST(Message, MessageTypeSplitsTheMethodBits) {
  // Method 0x0FFF and the error class: every method bit lands next to, not on, the class bits.
  Message m = fixed(0x0FFF, kError);
  Bytes wire = m.encode();
  EXPECT_EQ(wire[0], 0x3F);  // would be refused: the top bits are not zero
  EXPECT_EQ(wire[1], 0xFF);
  // Methods below 0x080 round-trip with every class.
  for (std::uint16_t cls : {kRequest, kIndication, kSuccess, kError}) {
    for (std::uint16_t method : {kBinding, kChannelBind, std::uint16_t{0x07F}}) {
      auto back = Message::decode(fixed(method, cls).encode());
      ASSERT_TRUE(back);
      EXPECT_EQ(back->method, method);
      EXPECT_EQ(back->message_class, cls);
    }
  }
}

TEST(Message, RoundTripsAttributesInOrder) {
  Message m = fixed(kAllocate, kSuccess)
                  .with(kLifetime, std::array<std::uint8_t, 4>{0, 0, 0x0E, 0x10})
                  .with(kRealm, "example.org")
                  .with(kRealm, "second")
                  .with(kDataAttribute, Bytes{1, 2, 3})
                  .with_u32(kPriority, 0x01020304)
                  .with_u64(kIceControlling, 0x0102030405060708)
                  .with(kUseCandidate, Bytes{});
  auto back = Message::decode(m.encode());
  ASSERT_TRUE(back);
  ASSERT_EQ(back->attributes.size(), m.attributes.size() + 1);
  back->attributes.pop_back();
  EXPECT_EQ(back->attributes.back().type, kUseCandidate);
  EXPECT_EQ(*back, m);
  EXPECT_EQ(back->u32(kLifetime), 3600u);
  EXPECT_EQ(back->u64(kIceControlling), 0x0102030405060708u);
  auto realm = back->get(kRealm);
  EXPECT_EQ(std::string(realm->begin(), realm->end()), "example.org");
  EXPECT_FALSE(back->get(kNonce));
}

TEST(Message, XorAddressesRoundTripOnlyInXorForm) {
  for (auto address :
       {*SocketAddress::parse("192.0.2.1", 32853), *SocketAddress::parse("2001:db8::6677", 443)}) {
    Message m = fixed(kBinding, kSuccess)
                    .with_address(kXorMappedAddress, address)
                    .with_address(kMappedAddress, address);
    auto back = Message::decode(m.encode());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->address(kXorMappedAddress), address);
    // MAPPED-ADDRESS is read in plain form, so an XOR-written value comes back different.
    ASSERT_TRUE(back->address(kMappedAddress));
    EXPECT_NE(back->address(kMappedAddress), address);
  }
}

TEST(Message, ParseAddressRefusesShortAndUnknownValues) {
  TransactionId id{};
  struct Case {
    Bytes value;
    bool parses;
  } cases[] = {
      {{0, 1, 0, 80}, false},                    // no address bytes
      {{0, 1, 0, 80, 127, 0, 0}, false},         // 3 of 4
      {{0, 1, 0, 80, 127, 0, 0, 1}, true},       //
      {{9, 1, 0, 80, 127, 0, 0, 1, 7}, true},    // byte 0 and trailing bytes ignored
      {{0, 2, 0, 80, 1, 2, 3, 4, 5, 6}, false},  // IPv6 needs 16
      {{0, 3, 0, 80, 127, 0, 0, 1}, false},      // unknown family
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_address(c.value).has_value(), c.parses);
    EXPECT_EQ(parse_address(c.value, &id).has_value(), c.parses);
  }
  auto plain = parse_address(Bytes{0, 1, 0x1F, 0x90, 10, 0, 0, 1});
  EXPECT_EQ(plain->to_string(), "10.0.0.1:8080");
  // Only the first attribute of a type is read.
  Message m = fixed(kBinding, kSuccess).with(kXorMappedAddress, Bytes{0, 3, 0, 0});
  m.with_address(kXorMappedAddress, *SocketAddress::parse("10.0.0.1", 1));
  EXPECT_FALSE(m.address(kXorMappedAddress));
}

TEST(Message, ErrorCode) {
  struct Case {
    Bytes value;
    std::optional<int> code;
  } cases[] = {
      {{0, 0, 4, 0x26}, 438},
      {{0, 0, 0x0C, 1}, 401},  // only the low 3 bits of byte 2 count
      {{0, 0, 4}, std::nullopt},
      {{0, 0, 4, 0x57, 'R', 'o', 'l', 'e'}, 487},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fixed(kBinding, kError).with(kErrorCode, c.value).error_code(), c.code);
  }
  EXPECT_FALSE(fixed(kBinding, kError).error_code());
  auto built = fixed(kBinding, kError).with_error_code(487, "Role Conflict");
  EXPECT_EQ(built.error_code(), 487);
  EXPECT_EQ(built.attributes[0].value.size(), 4u + 13u);
}

TEST(Message, DecodeRefusesMalformedHeaders) {
  Bytes good = fixed(kBinding, kRequest).with(kUsername, "user").encode();
  auto damaged = [&](auto change) {
    Bytes b = good;
    change(b);
    return b;
  };
  Bytes cases[] = {
      Bytes(good.begin(), good.begin() + 19),   // shorter than a header
      damaged([](Bytes& b) { b[0] = 0x02; }),   // first byte above 1
      damaged([](Bytes& b) { b[4] = 0x20; }),   // wrong cookie
      damaged([](Bytes& b) { b[3] += 4; }),     // length beyond the buffer
      damaged([](Bytes& b) { b[23] = 0x40; }),  // attribute past the message
  };
  for (const Bytes& b : cases) {
    EXPECT_FALSE(Message::decode(b));
    EXPECT_FALSE(looks_like_message(b) && Message::decode(b));
  }
  EXPECT_FALSE(looks_like_message(cases[1]));
  EXPECT_TRUE(looks_like_message(good));
  // The response class bit in the first byte is fine.
  EXPECT_TRUE(Message::decode(damaged([](Bytes& b) { b[0] = 0x01; })));
}

TEST(Message, DecodeIgnoresTrailingBytesAndRaggedEnds) {
  Bytes exact = fixed(kBinding, kRequest).with(kUsername, "user").encode();
  Bytes longer = exact;
  longer.insert(longer.end(), {0xde, 0xad, 0xbe, 0xef, 0x01});
  EXPECT_EQ(Message::decode(longer), Message::decode(exact));

  // A region whose length is not a multiple of 4: the last bytes are ignored.
  Bytes ragged = fixed(kBinding, kRequest).encode();
  ragged.resize(20);
  ragged.insert(ragged.end(), {0x00, 0x06, 0x00, 0x01, 'x', 0, 0, 0, 0xAA, 0xBB});
  ragged[3] = 10;
  auto m = Message::decode(ragged);
  ASSERT_TRUE(m);
  ASSERT_EQ(m->attributes.size(), 1u);
  EXPECT_EQ(m->attributes[0].value, Bytes{'x'});
}

TEST(Message, DropsAttributesAfterIntegrityExceptFingerprint) {
  Bytes keyed = fixed(kBinding, kRequest).with(kUsername, "user").encode(key_of("pw"));
  Bytes fingerprint(keyed.end() - 8, keyed.end());
  Bytes head(keyed.begin(), keyed.end() - 8);  // header, USERNAME, MESSAGE-INTEGRITY
  auto with_tail = [&](Bytes tail) {
    Bytes b = head;
    b.insert(b.end(), tail.begin(), tail.end());
    b[3] = static_cast<std::uint8_t>(b.size() - 20);
    return Message::decode(b);
  };
  // A NONCE after MESSAGE-INTEGRITY is dropped; the FINGERPRINT after it is kept.
  Bytes nonce = {0x00, 0x15, 0x00, 0x04, 'n', 'o', 'n', 'c'};
  nonce.insert(nonce.end(), fingerprint.begin(), fingerprint.end());
  auto m = with_tail(nonce);
  ASSERT_TRUE(m);
  ASSERT_EQ(m->attributes.size(), 3u);
  EXPECT_EQ(m->attributes[1].type, kMessageIntegrity);
  EXPECT_EQ(m->attributes[2].type, kFingerprint);
  // One whose length runs past the message is dropped without refusing the message.
  m = with_tail({0x00, 0x15, 0x01, 0x00, 'n', 'o', 'n', 'c'});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->attributes.size(), 2u);
  // Before MESSAGE-INTEGRITY the same attribute refuses the message.
  Bytes bad = fixed(kBinding, kRequest).encode();
  bad.resize(20);
  bad.insert(bad.end(), {0x00, 0x15, 0x01, 0x00, 'n', 'o', 'n', 'c'});
  bad[3] = 8;
  EXPECT_FALSE(Message::decode(bad));
}

TEST(Message, IntegrityAndFingerprintChecksReadTheFrame) {
  Bytes wire = fixed(kBinding, kSuccess)
                   .with_address(kXorMappedAddress, *SocketAddress::parse("192.0.2.1", 9))
                   .encode(key_of("secret"));
  EXPECT_TRUE(verify_integrity(wire, key_of("secret")));
  EXPECT_FALSE(verify_integrity(wire, key_of("Secret")));
  EXPECT_TRUE(verify_fingerprint(wire));
  for (std::size_t i = 0; i < wire.size(); ++i) {
    Bytes damaged = wire;
    damaged[i] ^= 0x01;
    EXPECT_FALSE(verify_fingerprint(damaged) && verify_integrity(damaged, key_of("secret"))) << i;
  }
  // FINGERPRINT must be the last attribute.
  Bytes longer = wire;
  longer.insert(longer.end(), {0x80, 0x22, 0x00, 0x00});
  longer[3] += 4;
  EXPECT_FALSE(verify_fingerprint(longer));
}

TEST(Message, FreshTransactionIds) {
  EXPECT_NE(Message::make(kBinding, kRequest).transaction,
            Message::make(kBinding, kRequest).transaction);
}

TEST(Message, LongTermKeyJoinsTheTextsWithColons) {
  // MD5("user::pass") and MD5("a:b:c") as md5sum gives them.
  auto hex = [](const std::array<std::uint8_t, 16>& k) {
    std::string s;
    char buf[3];
    for (auto b : k) {
      std::snprintf(buf, sizeof buf, "%02x", b);
      s += buf;
    }
    return s;
  };
  EXPECT_EQ(hex(long_term_key("user", "", "pass")), "6867622429dcfa4f547716ce22e5cae4");
  EXPECT_EQ(hex(long_term_key("a", "b", "c")), "02cc8f08398a4f3113b554e8105ebe4c");
}

TEST(SocketAddress, FormatsAndParses) {
  EXPECT_EQ(SocketAddress::parse("203.0.113.5", 49152)->to_string(), "203.0.113.5:49152");
  EXPECT_EQ(SocketAddress::parse("::1", 5)->to_string(), "[::1]:5");
  EXPECT_FALSE(SocketAddress::parse("localhost", 5));
  EXPECT_FALSE(SocketAddress::parse("[::1]", 5));
}

}  // namespace
}  // namespace vornalith::stun
