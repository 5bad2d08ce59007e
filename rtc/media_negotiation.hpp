// Offer/answer for RTP media lines (RFC 3264, JSEP RFC 8829): which codecs, payload types,
// feedback, header extensions, directions and sources an audio or video m-line carries. The
// engine's transport (ICE, DTLS, BUNDLE) is negotiated elsewhere; this only reads and writes the
// media attributes of one m-line. Pure functions over the SDP model; nothing here fails loudly: a
// line with nothing in common is simply not negotiated.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "rtc/media.hpp"
#include "rtc/sdp.hpp"

namespace vornalith::rtc {

// Header extension URIs the engine reads and writes (RFC 8285 ids are per m-line).
inline constexpr const char* kMidExtensionUri = "urn:ietf:params:rtp-hdrext:sdes:mid";
inline constexpr const char* kTransportCcExtensionUri =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
inline constexpr const char* kAbsSendTimeExtensionUri =
    "http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time";
// Answered on video lines the engine sends: each packet then tells the receiver the playout delay
// limits it may use (media_transport.hpp).
inline constexpr const char* kPlayoutDelayExtensionUri =
    "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";

// The negotiated header extension ids of a line; 0 when not negotiated.
struct RtpExtensionIds {
  uint8_t mid = 0;
  uint8_t transport_cc = 0;
  uint8_t abs_send_time = 0;
  uint8_t playout_delay = 0;

  friend bool operator==(const RtpExtensionIds&, const RtpExtensionIds&) = default;
};

// What the engine sends on a line: its SSRCs and the names RFC 8830 (msid) and RFC 3550 (cname)
// give them.
struct LocalSource {
  uint32_t ssrc = 0;
  uint32_t rtx_ssrc = 0;
  std::string cname;
  std::string stream_id;
  std::string track_id;
};

// The outcome of negotiating one m-line.
struct NegotiatedMedia {
  std::string mid;
  MediaKind kind = MediaKind::kVideo;
  Direction direction = Direction::kInactive;  // the engine's side
  // Payload types both sides take, in the engine's codec order, offer order within a codec.
  std::vector<PayloadParams> payloads;
  RtpExtensionIds extensions;
  // The peer's media SSRCs and, for each that has one, its RTX SSRC (RFC 5576 "FID" group).
  std::vector<uint32_t> remote_ssrcs;
  std::vector<std::pair<uint32_t, uint32_t>> remote_rtx;
  bool reduced_size_rtcp = false;

  friend bool operator==(const NegotiatedMedia&, const NegotiatedMedia&) = default;
};

// The direction attribute of a media line; sendrecv when absent (RFC 3264 5.1).
Direction media_direction(const SdpMedia& m);

// Answers one offered audio or video line. Fills `answer` (formats and media attributes; the
// caller adds mid and transport) and returns what was negotiated, or nothing when no codec is in
// common, and the line is to be rejected with port 0. `codecs` is the engine's codec preference.
std::optional<NegotiatedMedia> answer_media(const SdpMedia& offered,
                                            const std::vector<Codec>& codecs,
                                            const LocalSource& source, SdpMedia& answer);

// The line the engine offers for a kind and direction: every configured codec of that kind with
// RTX, feedback and header extensions. The caller adds mid and transport.
SdpMedia offer_media(MediaKind kind, Direction direction, const std::vector<Codec>& codecs,
                     const LocalSource& source);

// Applies the peer's answer to a line the engine offered; nothing when the answer rejected it or
// took no payload type the engine offered.
std::optional<NegotiatedMedia> accept_media_answer(const SdpMedia& offered, const SdpMedia& answer);

}  // namespace vornalith::rtc
