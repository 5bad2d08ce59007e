#include "bridge/media/catalogue.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

extern "C" {
#include <libavdevice/avdevice.h>
#include <libavutil/log.h>
}

#include "bridge/media/encoder.hpp"
#include "bridge/media/openh264_library.hpp"
#include "bridge/media/svt_av1_encoder.hpp"

namespace vornalith::bridge::encode {

namespace {

constexpr Candidate kCandidates[] = {
    {"av1_nvenc", Codec::kAv1, true},
    {"av1_qsv", Codec::kAv1, true},
    {"av1_amf", Codec::kAv1, true},
    {"av1_vaapi", Codec::kAv1, true},
    {"hevc_videotoolbox", Codec::kH265, true},
    {"hevc_nvenc", Codec::kH265, true},
    {"hevc_qsv", Codec::kH265, true},
    {"hevc_amf", Codec::kH265, true},
    {"hevc_vaapi", Codec::kH265, true},
    {"h264_videotoolbox", Codec::kH264, true},
    {"h264_nvenc", Codec::kH264, true},
    {"h264_qsv", Codec::kH264, true},
    {"h264_amf", Codec::kH264, true},
    {"h264_vaapi", Codec::kH264, true},
    {"libsvtav1", Codec::kAv1, false},
    {"hevc_videotoolbox", Codec::kH265, false},
    {"h264_videotoolbox", Codec::kH264, false},
    {"openh264", Codec::kH264, false},
};

constexpr int kProbeAlignment = 32;

}  // namespace

std::span<const Candidate> candidates() {
  return kCandidates;
}

std::vector<vornalith::Encoder> available() {
  avdevice_register_all();
  av_log_set_level(std::getenv("VORNALITH_DEBUG") ? AV_LOG_DEBUG : AV_LOG_FATAL);

  std::vector<vornalith::Encoder> found;
  for (const Candidate& c : kCandidates) {
    const std::string name(c.name);
    if (name == kOpenH264) {
      if (!openh264::library()) continue;
    } else if (name != svt_av1::kName && !avcodec_find_encoder_by_name(name.c_str())) {
      continue;
    }
    if (std::any_of(found.begin(), found.end(),
                    [&](const vornalith::Encoder& e) { return e.name == name; })) {
      continue;
    }
    bridge::VideoSettings settings;
    settings.encoder = vornalith::Encoder{c.codec, name, c.hardware};
    settings.width = kProbeWidth;
    settings.height = kProbeHeight;
    settings.fps = kProbeFps;
    settings.quality = kProbeQuality;
    settings.max_bitrate = kProbeBitrate;

    av::Frame frame = av::make_frame();
    frame->format = AV_PIX_FMT_NV12;
    frame->width = static_cast<int>(kProbeWidth);
    frame->height = static_cast<int>(kProbeHeight);
    if (av_frame_get_buffer(frame.get(), kProbeAlignment) < 0) continue;

    auto opened = encode::Encoder::open(settings, *frame);
    // Closed at once (SVT-AV1 is told the stream ended as it closes).
    if (!opened) continue;
    found.push_back(settings.encoder);
  }
  av_log_set_level(AV_LOG_ERROR);
  return found;
}

}  // namespace vornalith::bridge::encode
