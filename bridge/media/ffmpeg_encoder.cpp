#include "bridge/media/ffmpeg_encoder.hpp"

#include "proto/json/error.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

extern "C" {
#include <libavutil/hwcontext.h>
#include <libavutil/opt.h>
}

namespace vornalith::bridge::encode {

namespace {

constexpr int kMaxQuantiser = 51;
constexpr int kMaxQuantiserAv1 = 63;
// SVT-AV1 runs at this share (percent) of the ceiling at least, whatever the quality.
constexpr std::uint64_t kSvtMinQuality = 10;
constexpr std::string_view kSvtPreset = "10";
// Milliseconds of the rate-control buffer that SVT-AV1 starts with and aims for.
constexpr int kSvtBufferMs = 25;

std::int64_t saturate_i64(std::uint64_t v) {
  return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
             ? std::numeric_limits<std::int64_t>::max()
             : static_cast<std::int64_t>(v);
}

int saturate_i32(double v) {
  if (std::isnan(v)) return 0;
  if (v >= static_cast<double>(std::numeric_limits<int>::max())) {
    return std::numeric_limits<int>::max();
  }
  if (v <= static_cast<double>(std::numeric_limits<int>::min())) {
    return std::numeric_limits<int>::min();
  }
  return static_cast<int>(v);
}

// `value` × `percent` ÷ 100 without overflowing.
std::uint64_t share(std::uint64_t value, std::uint64_t percent) {
  return static_cast<std::uint64_t>(static_cast<unsigned __int128>(value) * percent / 100);
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

std::string_view family(std::string_view name) {
  auto at = name.rfind('_');
  return at == std::string_view::npos ? name : name.substr(at + 1);
}

int quantiser(std::uint32_t quality, Codec codec) {
  const int maxq = codec == Codec::kAv1 ? kMaxQuantiserAv1 : kMaxQuantiser;
  const int q = static_cast<int>(100 - std::min<std::uint32_t>(quality, 100)) * maxq / 100;
  return std::max(1, q);
}

Result<OpenPlan> plan(const bridge::VideoSettings& s) {
  OpenPlan p;
  const std::uint32_t fps = s.fps == 0 ? kUnlimitedFrameRate : std::min(s.fps, kMaxFrameRate);
  p.frame_rate = static_cast<int>(fps);
  p.gop_size = p.frame_rate * kGopSeconds;
  p.bit_rate = saturate_i64(s.max_bitrate);
  p.max_rate = p.bit_rate;
  p.rc_buffer_size = saturate_i32(static_cast<double>(s.max_bitrate) * 0.1);

  const int maxq = s.encoder.codec == Codec::kAv1 ? kMaxQuantiserAv1 : kMaxQuantiser;
  const int q = quantiser(s.quality, s.encoder.codec);
  const std::string_view fam = family(s.encoder.name);
  auto add = [&p](std::string k, std::string v) {
    p.options.emplace_back(std::move(k), std::move(v));
  };

  if (fam == "qsv") {
    add("preset", "veryfast");
    add("async_depth", "1");
    add("look_ahead", "0");
    add("forced_idr", "1");
    p.global_quality = q;
  } else if (fam == "amf") {
    add("usage", "ultralowlatency");
    add("rc", "qvbr");
    add("forced_idr", "1");
    add("qvbr_quality_level", std::to_string(maxq - q + 1));
  } else if (fam == "nvenc") {
    add("preset", "p4");
    add("tune", "ull");
    add("rc", "vbr");
    add("zerolatency", "1");
    add("delay", "0");
    add("forced-idr", "1");
  } else if (fam == "vaapi") {
    add("rc_mode", "QVBR");
    p.global_quality = q;
  } else if (fam == "libsvtav1") {
    const std::uint64_t percent = std::clamp<std::uint64_t>(s.quality, kSvtMinQuality, 100);
    const std::uint64_t rate = share(s.max_bitrate, percent);
    p.bit_rate = saturate_i64(rate);
    // SVT-AV1 refuses a maximum rate equal to the target (it wants it larger, or none), and so
    // would never open; without one it holds the target as variable bit rate.
    p.max_rate = 0;
    p.rc_buffer_size = saturate_i32(static_cast<double>(rate) * 0.1);
    add("preset", std::string(kSvtPreset));
    // Releases before 1.5 know no "rtc": their low-delay prediction structure is what it selects.
    add("svtav1-params",
        "rtc=1:scm=2:pred-struct=1:buf-initial-sz=" + std::to_string(kSvtBufferMs) +
            ":buf-optimal-sz=" + std::to_string(kSvtBufferMs));
  } else if (fam == "videotoolbox") {
    p.global_quality = static_cast<int>(std::min<std::uint32_t>(s.quality, 100));
    add("realtime", "1");
    add("allow_sw", s.encoder.hardware ? "0" : "1");
  }

  if (s.encoder.name.starts_with("h264")) {
    if (fam == "vaapi" || fam == "amf" || fam == "videotoolbox") {
      add("profile", s.h264_high ? "high" : "constrained_baseline");
    } else if (fam == "qsv") {
      add("profile", s.h264_high ? "high" : "baseline");
    } else if (fam == "nvenc" && !s.h264_high) {
      add("profile", "baseline");
    }
  }

  std::string_view rest = s.options;
  while (!rest.empty()) {
    while (!rest.empty() && is_space(rest.front()))
      rest.remove_prefix(1);
    std::size_t end = 0;
    while (end < rest.size() && !is_space(rest[end]))
      ++end;
    if (end == 0) break;
    const std::string_view piece = rest.substr(0, end);
    rest.remove_prefix(end);
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos) {
      return Error("encoder option " + json::quoted(piece) + " is not key=value");
    }
    add(std::string(piece.substr(0, eq)), std::string(piece.substr(eq + 1)));
  }
  return p;
}

Result<av::CodecContext> open(const bridge::VideoSettings& s, AVPixelFormat format, bool hardware,
                              AVBufferRef* frames) {
  const AVCodec* codec = avcodec_find_encoder_by_name(s.encoder.name.c_str());
  if (!codec) return Error("no encoder " + s.encoder.name);
  auto p = plan(s);
  if (!p) return p.error();
  av::CodecContext ctx(avcodec_alloc_context3(codec));
  if (!ctx) return av::error(AVERROR(ENOMEM));
  ctx->width = static_cast<int>(s.width);
  ctx->height = static_cast<int>(s.height);
  ctx->time_base = AVRational{1, kTimeBase};
  ctx->framerate = AVRational{p.value().frame_rate, 1};
  ctx->max_b_frames = 0;
  ctx->gop_size = p.value().gop_size;
  ctx->bit_rate = p.value().bit_rate;
  ctx->rc_max_rate = p.value().max_rate;
  ctx->rc_buffer_size = p.value().rc_buffer_size;
  if (p.value().global_quality) ctx->global_quality = *p.value().global_quality;
  ctx->color_primaries = AVCOL_PRI_BT709;
  ctx->colorspace = AVCOL_SPC_BT709;
  ctx->color_trc = AVCOL_TRC_IEC61966_2_1;
  ctx->color_range = AVCOL_RANGE_MPEG;
  ctx->pix_fmt = format;
  if (hardware && frames) {
    ctx->hw_frames_ctx = av_buffer_ref(frames);
    if (!ctx->hw_frames_ctx) return av::error(AVERROR(ENOMEM));
    ctx->sw_pix_fmt = reinterpret_cast<const AVHWFramesContext*>(frames->data)->sw_format;
  }
  av::Dictionary options;
  for (const auto& [key, value] : p.value().options)
    options.set(key, value);
  if (int rc = avcodec_open2(ctx.get(), codec, options.out()); rc < 0) return av::error(rc);
  return ctx;
}

Result<FfmpegEncoder> FfmpegEncoder::open(const bridge::VideoSettings& s, const AVFrame& sample) {
  const AVCodec* codec = avcodec_find_encoder_by_name(s.encoder.name.c_str());
  if (!codec) return Error("no encoder " + s.encoder.name);
  if (codec->type != AVMEDIA_TYPE_VIDEO) return av::error(AVERROR_INVALIDDATA);

  std::vector<AVPixelFormat> accepted;
  for (const AVPixelFormat* f = codec->pix_fmts; f && *f != AV_PIX_FMT_NONE; ++f) {
    accepted.push_back(*f);
  }
  auto takes = [&accepted](AVPixelFormat f) {
    return std::find(accepted.begin(), accepted.end(), f) != accepted.end();
  };
  const auto format = static_cast<AVPixelFormat>(sample.format);
  AVBufferRef* sample_frames = sample.hw_frames_ctx;

  FfmpegEncoder e;
  e.packet_ = av::make_packet();
  e.settings_ = s;
  // FFmpeg's SVT-AV1 wrapper before release 6 ignores the picture type: the only keyframe it makes
  // on request is the first one of a new encoder.
  e.restart_for_keyframe_ = LIBAVCODEC_VERSION_MAJOR < 60 && s.encoder.name == "libsvtav1";
  if (takes(format) && sample.width == static_cast<int>(s.width) &&
      sample.height == static_cast<int>(s.height)) {
    auto ctx = encode::open(s, format, sample_frames != nullptr, sample_frames);
    if (!ctx) return ctx.error();
    e.context_ = std::move(ctx).value();
    e.format_ = format;
    if (sample_frames) e.frames_.reset(av_buffer_ref(sample_frames));
    return e;
  }

  if (takes(AV_PIX_FMT_VAAPI)) {
    AVBufferRef* device = nullptr;
    if (av_hwdevice_ctx_create(&device, AV_HWDEVICE_TYPE_VAAPI, nullptr, nullptr, 0) < 0) {
      return Error("no VAAPI device");
    }
    av::Buffer device_ref(device);
    av::Buffer frames(av_hwframe_ctx_alloc(device_ref.get()));
    device_ref.reset();
    if (!frames) return Error("cannot allocate VAAPI frames");
    auto* fc = reinterpret_cast<AVHWFramesContext*>(frames->data);
    fc->format = AV_PIX_FMT_VAAPI;
    fc->sw_format = AV_PIX_FMT_NV12;
    fc->width = static_cast<int>(s.width);
    fc->height = static_cast<int>(s.height);
    fc->initial_pool_size = kVaapiPoolSize;
    if (av_hwframe_ctx_init(frames.get()) < 0) return Error("cannot allocate VAAPI frames");
    auto ctx = encode::open(s, AV_PIX_FMT_VAAPI, true, frames.get());
    if (!ctx) return ctx.error();
    e.context_ = std::move(ctx).value();
    e.format_ = AV_PIX_FMT_VAAPI;
    e.frames_.reset(av_buffer_ref(frames.get()));
    auto convert = Convert::create(sample, AV_PIX_FMT_NV12, static_cast<int>(s.width),
                                   static_cast<int>(s.height));
    if (!convert) return convert.error();
    convert.value().set_upload(std::move(frames));
    e.convert_.emplace(std::move(convert).value());
    return e;
  }

  AVPixelFormat target = format;
  if (!accepted.empty() && !takes(format)) {
    target = takes(AV_PIX_FMT_NV12)      ? AV_PIX_FMT_NV12
             : takes(AV_PIX_FMT_YUV420P) ? AV_PIX_FMT_YUV420P
                                         : accepted.front();
  }
  auto ctx = encode::open(s, target, false, nullptr);
  if (!ctx) return ctx.error();
  e.context_ = std::move(ctx).value();
  e.format_ = target;
  auto convert =
      Convert::create(sample, target, static_cast<int>(s.width), static_cast<int>(s.height));
  if (!convert) return convert.error();
  e.convert_.emplace(std::move(convert).value());
  return e;
}

Result<std::vector<Encoded>> FfmpegEncoder::encode(AVFrame& frame, std::int64_t pts,
                                                   std::chrono::steady_clock::time_point captured,
                                                   bool keyframe) {
  AVFrame* send = &frame;
  if (convert_) {
    auto converted = convert_->run(frame);
    if (!converted) return converted.error();
    send = converted.value();
  }
  std::vector<Encoded> out;
  if (keyframe && restart_for_keyframe_ && context_->frame_number > 0) {
    if (auto restarted = restart(out); !restarted) return restarted.error();
  }
  send->pts = pts;
  send->pict_type = keyframe ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  if (int rc = avcodec_send_frame(context_.get(), send); rc < 0) return av::error(rc);
  pending_.emplace_back(pts, captured);
  if (pending_.size() > kPendingLimit) pending_.pop_front();
  collect(pts, captured, out);
  return out;
}

void FfmpegEncoder::collect(std::int64_t sent_pts,
                            std::chrono::steady_clock::time_point sent_captured,
                            std::vector<Encoded>& out) {
  while (avcodec_receive_packet(context_.get(), packet_.get()) >= 0) {
    const std::int64_t t = packet_->pts != AV_NOPTS_VALUE ? packet_->pts : sent_pts;
    while (!pending_.empty() && pending_.front().first < t)
      pending_.pop_front();
    Encoded e;
    e.captured = pending_.empty() ? sent_captured : pending_.front().second;
    e.pts = t;
    e.keyframe = (packet_->flags & AV_PKT_FLAG_KEY) != 0;
    e.bytes.assign(packet_->data, packet_->data + packet_->size);
    out.push_back(std::move(e));
    av_packet_unref(packet_.get());
  }
}

Result<bool> FfmpegEncoder::restart(std::vector<Encoded>& out) {
  // The frames still inside the old encoder come out as packets that decode after the ones
  // already sent; the new encoder then starts with a keyframe.
  if (avcodec_send_frame(context_.get(), nullptr) >= 0 && !pending_.empty()) {
    collect(pending_.back().first, pending_.back().second, out);
  }
  context_.reset();
  pending_.clear();
  auto ctx = encode::open(settings_, format_, frames_ != nullptr, frames_.get());
  if (!ctx) return ctx.error();
  context_ = std::move(ctx).value();
  return true;
}

}  // namespace vornalith::bridge::encode
