// FFmpeg video encoders as a stream opens them: fixed rate, colour and low-latency settings per
// encoder family, the stream's own "key=value" options on top, and the conversion that brings a
// captured picture to a format and size the encoder accepts (with a GPU upload for VAAPI).
//
// An FfmpegEncoder belongs to the one stream thread that opened it. Opening has no lasting side
// effects: a failed open releases every reference it took.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "bridge/media/av.hpp"
#include "bridge/media/convert.hpp"
#include "bridge/media/encoded.hpp"
#include "proto/bridge/records.hpp"

namespace vornalith::bridge::encode {

// Presentation times are on the 90 kHz RTP video clock.
inline constexpr int kTimeBase = 90'000;
// fps 0 (no limit) is announced to the encoder as this rate.
inline constexpr std::uint32_t kUnlimitedFrameRate = 60;
// The largest frame rate whose ten-minute GOP still fits a signed 32-bit frame count.
inline constexpr std::uint32_t kMaxFrameRate = 3'579'139;
// A GOP spans ten minutes: keyframes otherwise come only when the stream asks for them.
inline constexpr int kGopSeconds = 600;
// Frames sent but not yet seen in a packet, remembered for their capture instants.
inline constexpr std::size_t kPendingLimit = 128;
// VAAPI surfaces allocated up front.
inline constexpr int kVaapiPoolSize = 8;

// Everything opening sets on a codec context apart from size, pixel format and colour.
struct OpenPlan {
  int frame_rate = 0;
  int gop_size = 0;
  std::int64_t bit_rate = 0;
  // 0: none.
  std::int64_t max_rate = 0;
  int rc_buffer_size = 0;
  std::optional<int> global_quality;
  // In the order they go into the option dictionary; a later key overrides an earlier one.
  std::vector<std::pair<std::string, std::string>> options;
};

// The part of an encoder name after its last underscore, or the whole name.
std::string_view family(std::string_view encoder_name);
// 1 (best) to 51, or to 63 for AV1.
int quantiser(std::uint32_t quality, Codec codec);
// The settings of Part "open" for these stream settings; fails on an option piece without "=".
Result<OpenPlan> plan(const bridge::VideoSettings& settings);

// Opens the FFmpeg encoder named in `settings` for frames of `format`; with `hardware`, on the
// frames context `frames`.
Result<av::CodecContext> open(const bridge::VideoSettings& settings, AVPixelFormat format,
                              bool hardware, AVBufferRef* frames);

class FfmpegEncoder {
 public:
  // Opens the encoder for frames like `sample`, directly when the encoder takes them as they are,
  // else through a conversion (and a VAAPI upload when the encoder only takes surfaces).
  static Result<FfmpegEncoder> open(const bridge::VideoSettings& settings, const AVFrame& sample);

  FfmpegEncoder(FfmpegEncoder&&) = default;
  FfmpegEncoder& operator=(FfmpegEncoder&&) = default;

  // Sends one frame and returns the packets the encoder has ready. The frame's pts and picture
  // type are overwritten.
  Result<std::vector<Encoded>> encode(AVFrame& frame, std::int64_t pts,
                                      std::chrono::steady_clock::time_point captured,
                                      bool keyframe);
  const AVCodecContext& context() const { return *context_; }
  bool converts() const { return convert_.has_value(); }

 private:
  FfmpegEncoder() = default;

  // Opens a new context like the current one (for an encoder that cannot be asked for a
  // keyframe), first collecting what the old one still holds into `out`.
  Result<bool> restart(std::vector<Encoded>& out);
  void collect(std::int64_t sent_pts, std::chrono::steady_clock::time_point sent_captured,
               std::vector<Encoded>& out);

  bridge::VideoSettings settings_;
  AVPixelFormat format_ = AV_PIX_FMT_NONE;
  av::Buffer frames_;  // the hardware frames context it was opened on
  bool restart_for_keyframe_ = false;
  av::CodecContext context_;
  std::optional<Convert> convert_;
  std::deque<std::pair<std::int64_t, std::chrono::steady_clock::time_point>> pending_;
  av::Packet packet_;
};

}  // namespace vornalith::bridge::encode
