// The test vectors of RFC 5769, section 2.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "proto/stun/message.hpp"

namespace vornalith::stun {
namespace {

Bytes hex(std::string text) {
  Bytes out;
  std::string digits;
  for (char c : text) {
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
  }
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

const std::string kShortTermPassword = "VOkJxbRl1RmTxUk/WvJxBt";

// 2.1: an ICE Binding request; its USERNAME is padded with 0x20, so only decoding and the checks
// apply here too.
const Bytes kSampleRequest =
    hex("00 01 00 58 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"
        "80 22 00 10 53 54 55 4e 20 74 65 73 74 20 63 6c 69 65 6e 74"
        "00 24 00 04 6e 00 01 ff"
        "80 29 00 08 93 2f f9 b1 51 26 3b 36"
        "00 06 00 09 65 76 74 6a 3a 68 36 76 59 20 20 20"
        "00 08 00 14 9a ea a7 0c bf d8 cb 56 78 1e f2 b5 b2 d3 f2 49 c1 b5 71 a2"
        "80 28 00 04 e5 7a 3b cf");

// 2.2 and 2.3: the SOFTWARE value is padded with 0x20, so only decoding and the checks apply.
const Bytes kSampleResponseV4 =
    hex("01 01 00 3c 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"
        "80 22 00 0b 74 65 73 74 20 76 65 63 74 6f 72 20"
        "00 20 00 08 00 01 a1 47 e1 12 a6 43"
        "00 08 00 14 2b 91 f5 99 fd 9e 90 c3 8c 74 89 f9 2a f9 ba 53 f0 6b e7 d7"
        "80 28 00 04 c0 7d 4c 96");

const Bytes kSampleResponseV6 =
    hex("01 01 00 48 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"
        "80 22 00 0b 74 65 73 74 20 76 65 63 74 6f 72 20"
        "00 20 00 14 00 02 a1 47 01 13 a9 fa a5 d3 f1 79 bc 25 f4 b5 be d2 b9 d9"
        "00 08 00 14 a3 82 95 4e 4b e6 7b f1 17 84 c9 7c 82 92 c2 75 bf e3 ed 41"
        "80 28 00 04 c8 fb 0b 4c");

// 2.4: zero padding and no FINGERPRINT.
const Bytes kLongTermRequest =
    hex("00 01 00 60 21 12 a4 42 78 ad 34 33 c6 ad 72 c0 29 da 41 2e"
        "00 06 00 12 e3 83 9e e3 83 88 e3 83 aa e3 83 83 e3 82 af e3 82 b9 00 00"
        "00 15 00 1c 66 2f 2f 34 39 39 6b 39 35 34 64 36 4f 4c 33 34 6f 4c 39 46 53 54 76 79 36 34 "
        "73 41"
        "00 14 00 0b 65 78 61 6d 70 6c 65 2e 6f 72 67 00"
        "00 08 00 14 f6 70 24 65 6d d6 4a 3e 02 b8 e0 71 2e 85 c9 a2 8c a8 96 66");

TEST(Rfc5769, SampleRequestCarriesTheIceAttributes) {
  auto m = Message::decode(kSampleRequest);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->message_class, kRequest);
  EXPECT_EQ(m->method, kBinding);
  EXPECT_EQ(m->u32(kPriority), 0x6e0001ffu);
  EXPECT_EQ(m->u64(kIceControlled), 0x932ff9b151263b36u);
  auto username = m->get(kUsername);
  ASSERT_TRUE(username);
  EXPECT_EQ(std::string(username->begin(), username->end()), "evtj:h6vY");
  EXPECT_TRUE(verify_integrity(kSampleRequest, key_of(kShortTermPassword)));
  EXPECT_TRUE(verify_fingerprint(kSampleRequest));
  Bytes damaged = kSampleRequest;
  damaged[54] ^= 1;  // inside the tie-breaker
  EXPECT_FALSE(verify_integrity(damaged, key_of(kShortTermPassword)));
  EXPECT_FALSE(verify_fingerprint(damaged));
}

TEST(Rfc5769, SampleResponsesGiveTheMappedAddress) {
  struct Case {
    const Bytes* bytes;
    SocketAddress expected;
  } cases[] = {
      {&kSampleResponseV4, *SocketAddress::parse("192.0.2.1", 32853)},
      {&kSampleResponseV6, *SocketAddress::parse("2001:db8:1234:5678:11:2233:4455:6677", 32853)},
  };
  for (const Case& c : cases) {
    auto m = Message::decode(*c.bytes);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->message_class, kSuccess);
    EXPECT_EQ(m->address(kXorMappedAddress), c.expected);
    EXPECT_TRUE(verify_integrity(*c.bytes, key_of(kShortTermPassword)));
    EXPECT_TRUE(verify_fingerprint(*c.bytes));
    Bytes damaged = *c.bytes;
    damaged[30] ^= 1;
    EXPECT_FALSE(verify_integrity(damaged, key_of(kShortTermPassword)));
    EXPECT_FALSE(verify_fingerprint(damaged));
  }
}

TEST(Rfc5769, LongTermRequestEncodesBitExact) {
  // The password "The<U+00AD>M<U+00C6>tr<U+2168>" after SASLprep.
  auto key =
      long_term_key("\xe3\x83\x9e\xe3\x83\x88\xe3\x83\xaa\xe3\x83\x83\xe3\x82\xaf\xe3\x82\xb9",
                    "example.org", "TheMatrIX");
  EXPECT_TRUE(verify_integrity(kLongTermRequest, key));

  auto m = Message::decode(kLongTermRequest);
  ASSERT_TRUE(m);
  Message rebuilt = *m;
  rebuilt.attributes.pop_back();  // MESSAGE-INTEGRITY, which encode writes itself
  Bytes wire = rebuilt.encode(key);
  // Our encoding adds FINGERPRINT after it: drop it and its 8 bytes from the length.
  ASSERT_EQ(wire.size(), kLongTermRequest.size() + 8);
  wire.resize(kLongTermRequest.size());
  wire[3] -= 8;
  EXPECT_EQ(wire, kLongTermRequest);
}

}  // namespace
}  // namespace vornalith::stun
