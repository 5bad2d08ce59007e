// RTP packets (RFC 3550 5.1) with one-byte and two-byte header extensions (RFC 8285): a parsed
// view over received bytes and a writer for the packets the engine sends. The parser never
// trusts a length from the packet.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "rtc/types.hpp"

namespace vornalith::rtc {

inline constexpr size_t kRtpHeaderSize = 12;

// A received packet: the header fields and views into the bytes it was parsed from.
struct RtpPacket {
  bool marker = false;
  uint8_t payload_type = 0;
  uint16_t sequence = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  std::span<const uint8_t> extensions;  // the extension block without its 4-byte head
  uint16_t extension_profile = 0;       // 0xBEDE (one-byte) or 0x100x (two-byte), 0 when none
  std::span<const uint8_t> payload;     // without padding

  // The element of a header extension id, or nothing.
  std::optional<std::span<const uint8_t>> extension(uint8_t id) const;
};

// Nothing when the bytes are not a well-formed RTP packet.
std::optional<RtpPacket> parse_rtp(std::span<const uint8_t> bytes);

// The header extensions the engine writes, each when its id is non-zero.
struct RtpHeaderExtensions {
  uint8_t mid_id = 0;
  std::string_view mid;
  uint8_t transport_cc_id = 0;
  uint16_t transport_sequence = 0;
  uint8_t abs_send_time_id = 0;
  uint32_t abs_send_time = 0;  // 6.18 fixed-point seconds, 24 bits
  // The playout delay limits, in units of 10 ms, 12 bits each.
  uint8_t playout_delay_id = 0;
  uint16_t playout_delay_min = 0;
  uint16_t playout_delay_max = 0;
};

// A packet with a fixed header, one-byte header extensions and the payload.
Bytes write_rtp(bool marker, uint8_t payload_type, uint16_t sequence, uint32_t timestamp,
                uint32_t ssrc, const RtpHeaderExtensions& extensions,
                std::span<const uint8_t> payload);

// The offset within a packet of the value of the header extension element `id` when it has
// `size` bytes, or nothing; the pacer stamps send times and transport-wide sequence numbers there.
std::optional<size_t> extension_offset(std::span<const uint8_t> packet, uint8_t id, size_t size);

}  // namespace vornalith::rtc
