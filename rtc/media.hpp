// The media vocabulary of the engine: kinds, directions, codecs and the payload parameters an
// m-line negotiates. Plain values, shared by negotiation, the RTP streams and the owner.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vornalith::rtc {

enum class MediaKind : uint8_t { kAudio, kVideo };
// "audio" or "video", as the m-line writes it.
std::string_view media_kind_name(MediaKind kind);

// The direction of an m-line from the engine's side (RFC 8866 6.7).
enum class Direction : uint8_t { kSendRecv, kSendOnly, kRecvOnly, kInactive };
// "sendrecv", "sendonly", "recvonly" or "inactive".
std::string_view direction_name(Direction direction);
// The direction the peer sees for ours: sendonly and recvonly swap.
Direction reversed(Direction direction);
bool sends(Direction direction);
bool receives(Direction direction);

enum class Codec : uint8_t { kAv1, kH265, kH264, kOpus };
// The rtpmap encoding name: "AV1", "H265", "H264", "opus".
std::string_view codec_name(Codec codec);
MediaKind codec_kind(Codec codec);

// One negotiated payload type of an m-line.
struct PayloadParams {
  uint8_t pt = 0;
  Codec codec = Codec::kH264;
  uint32_t clock_rate = 90000;
  uint8_t channels = 0;  // 2 for Opus, 0 for video
  // H.264 only: the profile-level-id (RFC 6184 8.1) as three bytes, profile_idc in bits 16-23.
  std::optional<uint32_t> profile_level_id;
  std::optional<uint8_t> rtx_pt;  // RFC 4588 retransmission payload type, when negotiated
  std::string fmtp;               // the format parameters as written in the description
  // RFC 4585 feedback: generic NACK, PLI, FIR (RFC 5104) and transport-wide congestion control.
  bool nack = false;
  bool pli = false;
  bool fir = false;
  bool transport_cc = false;

  friend bool operator==(const PayloadParams&, const PayloadParams&) = default;
};

}  // namespace vornalith::rtc
