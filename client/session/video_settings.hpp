// The settings of a session's video stream from the desktop's `[video]` configuration and the
// viewer's quality overrides, and the media clock that stamps a track's packets. Pure values.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "client/config.hpp"
#include "proto/bridge/records.hpp"
#include "proto/records.hpp"
#include "proto/session_records.hpp"

namespace vornalith::client::session {

// The lowest bit rate a stream is given, and the lowest ceiling a configuration may set.
inline constexpr std::uint64_t kMinBitrate = 100'000;
inline constexpr double kMinScale = 0.1;
inline constexpr double kMaxScale = 1.0;
inline constexpr std::uint32_t kMaxQuality = 100;
inline constexpr std::uint32_t kVideoClockRate = 90'000;
inline constexpr std::uint32_t kAudioClockRate = 48'000;

// The stream settings for `encoder` on a screen of `screen`'s pixel size.
bridge::VideoSettings video_settings(const VideoConfig& config, const bridge::Screen& screen,
                                     const Quality& desired, const Encoder& encoder,
                                     bool h264_high);

// Whether two quality records differ in any field (scale compared as a number).
bool quality_differs(const Quality& a, const Quality& b);

// `base` with every field that `update` holds replaced.
Quality merged(Quality base, const Quality& update);

// The media time of one track: a packet's own timestamps carry the time within one stream, and a
// new stream (or one whose timestamps jump back) continues from the capture instant, so the
// track's media times strictly increase across stream restarts.
class MediaClock {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  explicit MediaClock(Instant start) : start_(start), last_wall_(start) {}

  struct Stamp {
    std::uint64_t media_time = 0;
    Instant wall;
  };
  Stamp stamp(std::uint64_t source, std::uint64_t source_time, Instant captured,
              std::uint32_t rate);

 private:
  bool based_ = false;
  std::uint64_t base_source_ = 0;
  std::uint64_t base_source_time_ = 0;
  std::uint64_t base_media_time_ = 0;
  Instant start_;
  Instant last_wall_;
  std::uint64_t last_media_time_ = 0;
};

}  // namespace vornalith::client::session
