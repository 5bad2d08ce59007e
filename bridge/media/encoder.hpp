// A video stream's encoder: an FFmpeg encoder chosen by its FFmpeg name, the OpenH264 encoder
// ("openh264"), or SVT-AV1 through its own interface under the FFmpeg name "libsvtav1". Opened for
// the stream's settings and a sample of the frames it will get; new settings take effect only by
// opening a new one, except a new bit rate where the encoder takes one while it runs.
//
// Owned and used by one stream thread (or the probe); never shared.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/error.hpp"
#include "bridge/media/av.hpp"
#include "bridge/media/encoded.hpp"
#include "bridge/media/ffmpeg_encoder.hpp"
#include "bridge/media/openh264_encoder.hpp"
#include "bridge/media/svt_av1_encoder.hpp"
#include "proto/bridge/records.hpp"

namespace vornalith::bridge::encode {

inline constexpr std::string_view kOpenH264 = "openh264";

class Encoder {
 public:
  static Result<Encoder> open(const bridge::VideoSettings& settings, const AVFrame& sample);

  Encoder(Encoder&&) noexcept = default;
  Encoder& operator=(Encoder&&) noexcept = default;

  // The packets ready after this frame, each with its presentation time and capture instant.
  // The frame's pts and picture type may be overwritten.
  Result<std::vector<Encoded>> encode(AVFrame& frame, std::int64_t pts,
                                      std::chrono::steady_clock::time_point captured,
                                      bool keyframe);

  // Gives the running encoder the bit rate ceiling `max_bitrate` (the target then follows from it
  // and the quality it was opened with), for the frames that follow and without a keyframe.
  // False when this encoder cannot change its rate while it runs: it must be opened anew.
  bool set_bitrate(std::uint64_t max_bitrate);
  // Whether set_bitrate() can succeed.
  bool takes_rate_live() const { return openh264_.has_value(); }
  // Whether every new rate costs a new library stream and so a keyframe at once (SVT-AV1 takes no
  // rate while it runs), which the path then has to carry: its rate changes are spaced out.
  bool keyframe_per_rate() const { return svt_.has_value(); }

  // Whether a frame handed in has not come out as a packet yet (SVT-AV1 keeps the latest one
  // until the next comes): a picture that stands still is handed in again to bring it out.
  bool holds_frame() const { return svt_ && svt_->holds_frame(); }

  // The FFmpeg encoder, when this is one.
  const FfmpegEncoder* ffmpeg() const { return ffmpeg_ ? &*ffmpeg_ : nullptr; }

 private:
  Encoder() = default;
  std::optional<FfmpegEncoder> ffmpeg_;
  std::optional<openh264::Encoder> openh264_;
  std::optional<svt_av1::Encoder> svt_;
  std::uint32_t quality_ = 0;
};

}  // namespace vornalith::bridge::encode
