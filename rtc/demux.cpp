#include "rtc/demux.hpp"

namespace vornalith::rtc {

namespace {

constexpr size_t kStunHeaderSize = 20;
constexpr uint32_t kStunMagicCookie = 0x2112A442;
constexpr size_t kRtpMinimumSize = 12;
constexpr size_t kRtcpMinimumSize = 8;

}  // namespace

PacketClass classify(std::span<const uint8_t> datagram) {
  if (datagram.empty()) return PacketClass::kUnknown;
  uint8_t first = datagram[0];
  if (first <= 3) {
    if (datagram.size() < kStunHeaderSize) return PacketClass::kUnknown;
    uint32_t cookie = uint32_t{datagram[4]} << 24 | uint32_t{datagram[5]} << 16 |
                      uint32_t{datagram[6]} << 8 | datagram[7];
    return cookie == kStunMagicCookie ? PacketClass::kStun : PacketClass::kUnknown;
  }
  if (first >= 20 && first <= 63) {
    return datagram.size() >= kDtlsRecordHeaderSize ? PacketClass::kDtls : PacketClass::kUnknown;
  }
  if (first >= 128 && first <= 191) {
    if (datagram.size() < kRtcpMinimumSize) return PacketClass::kUnknown;
    uint8_t payload_type = datagram[1];
    if (payload_type >= 192 && payload_type <= 223) return PacketClass::kRtcp;
    return datagram.size() >= kRtpMinimumSize ? PacketClass::kRtp : PacketClass::kUnknown;
  }
  return PacketClass::kUnknown;
}

}  // namespace vornalith::rtc
