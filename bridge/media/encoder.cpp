#include "bridge/media/encoder.hpp"

namespace vornalith::bridge::encode {

Result<Encoder> Encoder::open(const bridge::VideoSettings& settings, const AVFrame& sample) {
  Encoder e;
  if (settings.encoder.name == kOpenH264) {
    auto opened = openh264::Encoder::open(settings, sample);
    if (!opened) return opened.error();
    e.openh264_.emplace(std::move(opened).value());
    e.quality_ = settings.quality;
    return e;
  }
  if (settings.encoder.name == svt_av1::kName) {
    auto opened = svt_av1::Encoder::open(settings, sample);
    if (!opened) return opened.error();
    e.svt_.emplace(std::move(opened).value());
    return e;
  }
  auto opened = FfmpegEncoder::open(settings, sample);
  if (!opened) return opened.error();
  e.ffmpeg_.emplace(std::move(opened).value());
  return e;
}

bool Encoder::set_bitrate(std::uint64_t max_bitrate) {
  if (!openh264_) return false;
  return openh264_->set_bitrate(openh264::target_bitrate(max_bitrate, quality_));
}

Result<std::vector<Encoded>> Encoder::encode(AVFrame& frame, std::int64_t pts,
                                             std::chrono::steady_clock::time_point captured,
                                             bool keyframe) {
  if (ffmpeg_) return ffmpeg_->encode(frame, pts, captured, keyframe);
  if (svt_) return svt_->encode(frame, pts, captured, keyframe);
  auto packets = openh264_->encode(frame, pts, keyframe);
  if (!packets) return packets.error();
  std::vector<Encoded> out;
  out.reserve(packets.value().size());
  for (auto& p : packets.value()) {
    out.push_back(Encoded{std::move(p.bytes), captured, pts, p.keyframe});
  }
  return out;
}

}  // namespace vornalith::bridge::encode
