#include "rtc/detail/sctp_wire.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string_view>
#include <vector>

namespace vornalith::rtc::detail {
namespace {

std::vector<uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

// The check value of the CRC-32C catalogue entry and the vectors of RFC 3720 B.4.
TEST(Crc32c, MatchesPublishedValues) {
  std::vector<uint8_t> zeros(32, 0), ones(32, 0xff), up(32), down(32);
  for (uint8_t i = 0; i < 32; ++i) {
    up[i] = i;
    down[i] = static_cast<uint8_t>(31 - i);
  }
  struct Case {
    const char* name;
    std::vector<uint8_t> input;
    uint32_t crc;
  };
  const Case cases[] = {
      {"123456789", bytes_of("123456789"), 0xe3069283},
      {"32 zeros", zeros, 0x8a9136aa},
      {"32 0xff", ones, 0x62a8ab43},
      {"0 to 31", up, 0x46dd794e},
      {"31 to 0", down, 0x113fdb5c},
      {"empty", {}, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(crc32c(c.input), c.crc) << c.name;
    EXPECT_EQ(crc32c_portable(c.input), c.crc) << c.name;
  }
}

// The instruction path folds 64-byte blocks, then 16-byte ones, then takes the rest eight and one
// bytes at a time; every length around those boundaries and every alignment must give what the
// tables give.
TEST(Crc32c, FastPathAgreesWithTablesOnRandomInput) {
  std::mt19937 random(7);
  std::vector<uint8_t> buffer(2100);
  for (auto& b : buffer)
    b = static_cast<uint8_t>(random());
  for (size_t length = 0; length <= 2048; ++length) {
    size_t offset = random() % 8;
    std::span<const uint8_t> input(buffer.data() + offset, length);
    ASSERT_EQ(crc32c(input), crc32c_portable(input)) << length << " bytes at " << offset;
  }
}

TEST(SctpChecksum, IsComputedWithTheFieldAsZeroAndStoredLeastSignificantByteFirst) {
  std::vector<uint8_t> packet(200);
  for (size_t i = 0; i < packet.size(); ++i)
    packet[i] = static_cast<uint8_t>(i * 13);
  put_checksum(packet);
  EXPECT_TRUE(checksum_ok(packet));
  std::vector<uint8_t> zeroed = packet;
  zeroed[8] = zeroed[9] = zeroed[10] = zeroed[11] = 0;
  uint32_t crc = crc32c(zeroed);
  EXPECT_EQ(packet[8], static_cast<uint8_t>(crc));
  EXPECT_EQ(packet[11], static_cast<uint8_t>(crc >> 24));
  packet[100] ^= 4;
  EXPECT_FALSE(checksum_ok(packet));
}

}  // namespace
}  // namespace vornalith::rtc::detail
