// Payload formats: a frame (an encoded picture or audio frame) to RTP payloads and back.
//   H.264 (RFC 6184): Annex-B byte stream in and out; single NAL unit packets, STAP-A and FU-A.
//   H.265 (RFC 7798): Annex-B in and out; single NAL unit packets, aggregation and fragmentation
//   units.
//   AV1 (the AV1 RTP payload format): OBU elements with the aggregation header.
//   Opus (RFC 7587): one frame per packet.
// Packetisers return the payloads of one frame in order; the last carries the RTP marker bit
// (video). Depacketisers take the payloads of one frame in sequence order and fail (nothing) on
// anything malformed, which the caller treats as a lost frame.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "rtc/media.hpp"
#include "rtc/types.hpp"

namespace vornalith::rtc {

// Room below which a packetiser makes nothing (headers alone would not fit).
inline constexpr size_t kMinRtpPayload = 64;

// A reassembled frame and whether it starts a decodable sequence (an IDR or IRAP picture).
struct DepacketizedFrame {
  Bytes bytes;
  bool keyframe = false;
};

// Splits an Annex-B byte stream into NAL units (start codes removed, trailing zeros dropped).
std::vector<std::span<const uint8_t>> split_annex_b(std::span<const uint8_t> stream);

std::vector<Bytes> packetize_h264(std::span<const uint8_t> frame, size_t max_payload);
std::optional<DepacketizedFrame> depacketize_h264(
    const std::vector<std::span<const uint8_t>>& payloads);

std::vector<Bytes> packetize_h265(std::span<const uint8_t> frame, size_t max_payload);
std::optional<DepacketizedFrame> depacketize_h265(
    const std::vector<std::span<const uint8_t>>& payloads);

// AV1: a temporal unit of OBUs in the low-overhead format (with size fields) in and out.
std::vector<Bytes> packetize_av1(std::span<const uint8_t> frame, size_t max_payload);
std::optional<DepacketizedFrame> depacketize_av1(
    const std::vector<std::span<const uint8_t>>& payloads);

// Any codec: Opus frames go whole into one packet.
std::vector<Bytes> packetize(Codec codec, std::span<const uint8_t> frame, size_t max_payload);
std::optional<DepacketizedFrame> depacketize(Codec codec,
                                             const std::vector<std::span<const uint8_t>>& payloads);

}  // namespace vornalith::rtc
