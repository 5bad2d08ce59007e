// What an Engine reports: small value types its owner drains from Engine::poll_output(), in order.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "rtc/media.hpp"
#include "rtc/types.hpp"

namespace vornalith::rtc {

// A stable handle for a data channel, valid from its creation (before the DTLS role, and so its
// SCTP stream id, is known) until its ChannelClosed event.
using ChannelId = uint32_t;

// The ICE connection state changed; `state` is its name: "new", "checking", "connected",
// "completed", "failed", "disconnected" or "closed".
struct IceStateChanged {
  std::string state;
};
// DTLS is up and the SCTP association established: the encrypted transport is connected.
struct Connected {};
// A data channel is open: a local one acknowledged by the peer, or one the peer opened.
struct ChannelOpen {
  ChannelId id = 0;
  std::string label;
};
struct ChannelData {
  ChannelId id = 0;
  bool binary = false;
  Bytes bytes;
};
// The channel is closed in both directions; its id is no longer valid.
struct ChannelClosed {
  ChannelId id = 0;
};

// An audio or video m-line was negotiated (by an accepted offer or an applied answer);
// `direction` is the engine's side. Reported once per line, in m-line order.
struct MediaAdded {
  std::string mid;
  MediaKind kind = MediaKind::kVideo;
  Direction direction = Direction::kInactive;
};

// A frame received on a line, reassembled from its RTP packets. `rtp_time` is the packets' 32-bit
// timestamp extended across wrap-arounds (the first frame's is below 2^32), in `clock_rate`
// units; `keyframe` marks an IDR/IRAP picture or an AV1 sequence header (every Opus frame);
// `discontinuity` is set when frames before this one were lost for good.
struct MediaData {
  std::string mid;
  uint8_t pt = 0;
  Codec codec = Codec::kH264;
  uint32_t clock_rate = 90000;
  uint64_t rtp_time = 0;
  bool keyframe = false;
  bool discontinuity = false;
  Instant arrival{};  // when the frame's last packet arrived
  Bytes bytes;        // H.264/H.265 Annex-B, AV1 OBUs with size fields, an Opus frame
};
// The peer asked for a key frame (PLI or FIR) on a line the engine sends.
struct KeyframeRequest {
  std::string mid;
};
// The bandwidth estimator's egress estimate changed.
struct EgressBitrate {
  uint64_t bps = 0;
};

using Event = std::variant<IceStateChanged, Connected, ChannelOpen, ChannelData, ChannelClosed,
                           MediaAdded, MediaData, KeyframeRequest, EgressBitrate>;

// A failure the engine reports: the peer broke a protocol, or the connection cannot go on.
struct Error {
  std::string message;
};

// When the engine next wants handle_timeout().
struct Deadline {
  Instant at;
};

using Output = std::variant<Transmit, Deadline, Event, Error>;

enum class WriteStatus : uint8_t {
  kWritten,     // accepted for sending
  kNotWritten,  // the shared send buffer cannot take it now; try again later
  kError,       // refused for good; see `error`
};
struct WriteResult {
  WriteStatus status = WriteStatus::kWritten;
  std::string error;
};

}  // namespace vornalith::rtc
