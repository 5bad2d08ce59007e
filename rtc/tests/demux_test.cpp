#include "rtc/demux.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vornalith::rtc {
namespace {

struct DemuxCase {
  const char* name;
  std::vector<uint8_t> bytes;
  PacketClass expected;
};

std::vector<uint8_t> stun(uint8_t first, size_t size, bool cookie = true) {
  std::vector<uint8_t> b(size, 0);
  b[0] = first;
  if (cookie) {
    b[4] = 0x21;
    b[5] = 0x12;
    b[6] = 0xA4;
    b[7] = 0x42;
  }
  return b;
}

std::vector<uint8_t> filled(uint8_t first, uint8_t second, size_t size) {
  std::vector<uint8_t> b(size, 0);
  b[0] = first;
  if (size > 1) b[1] = second;
  return b;
}

TEST(Demux, ClassifiesByFirstByteAndShape) {
  const std::vector<DemuxCase> cases = {
      {"empty", {}, PacketClass::kUnknown},
      {"stun request", stun(0x00, 20), PacketClass::kStun},
      {"stun first byte 3", stun(0x03, 28), PacketClass::kStun},
      {"stun without cookie", stun(0x00, 20, false), PacketClass::kUnknown},
      {"stun header cut", stun(0x01, 19), PacketClass::kUnknown},
      {"zrtp range", filled(16, 0, 40), PacketClass::kUnknown},
      {"dtls handshake", filled(22, 0xfe, 13), PacketClass::kDtls},
      {"dtls lowest", filled(20, 0, 20), PacketClass::kDtls},
      {"dtls highest", filled(63, 0, 20), PacketClass::kDtls},
      {"dtls header cut", filled(23, 0xfe, 12), PacketClass::kUnknown},
      {"turn channel", filled(64, 0, 20), PacketClass::kUnknown},
      {"rtp", filled(0x80, 96, 12), PacketClass::kRtp},
      {"rtp with marker", filled(0x80, 0x80 | 111, 40), PacketClass::kRtp},
      {"rtp too short", filled(0x80, 96, 11), PacketClass::kUnknown},
      {"rtcp sender report", filled(0x80, 200, 28), PacketClass::kRtcp},
      {"rtcp lowest", filled(0x81, 192, 8), PacketClass::kRtcp},
      {"rtcp highest", filled(0x81, 223, 8), PacketClass::kRtcp},
      {"rtcp too short", filled(0x81, 201, 7), PacketClass::kUnknown},
      {"above rtp", filled(192, 0, 40), PacketClass::kUnknown},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify(c.bytes), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace vornalith::rtc
