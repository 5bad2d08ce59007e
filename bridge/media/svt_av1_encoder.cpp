#include "bridge/media/svt_av1_encoder.hpp"

#include <malloc.h>

#include <algorithm>
#include <charconv>
#include <deque>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>

extern "C" {
#include <svt-av1/EbSvtAv1Enc.h>
}

#include "bridge/media/convert.hpp"
#include "bridge/media/ffmpeg_encoder.hpp"

namespace vornalith::bridge::svt_av1 {

namespace {

using Clock = std::chrono::steady_clock;

// What FFmpeg's wrapper sets where the stream settings say nothing: its own option defaults
// (hierarchy levels, quantiser range) and its closed-GOP default (keyframes are IDR-like).
constexpr std::uint32_t kHierarchicalLevels = 4;
constexpr std::uint32_t kMinQp = 1;
constexpr std::uint32_t kMaxQp = 63;
constexpr std::int64_t kMinPreset = -2;
constexpr std::int64_t kMaxPreset = MAX_ENC_PRESET;
constexpr std::uint32_t kColourPrimariesBt709 = 1;
constexpr std::uint32_t kMatrixBt709 = 1;
constexpr std::uint32_t kTransferSrgb = 13;
// The library's stages get one thread each at one logical processor (17 threads in all); from two
// on it starts well over a hundred (289 from three, its cap in the low-delay structure), each with
// buffers of its own, for little more speed at the presets a live stream uses.
constexpr std::uint32_t kLogicalProcessors = 1;
// A live stream encodes each frame as it comes: no frames are held back to look ahead.
constexpr std::uint32_t kLookAhead = 0;

// The library's errors as FFmpeg's wrapper reports them, so that a refusal reads as it always has.
Error refusal(EbErrorType e) {
  switch (e) {
    case EB_ErrorInsufficientResources:
      return av::error(AVERROR(ENOMEM));
    case EB_ErrorUndefined:
    case EB_ErrorInvalidComponent:
    case EB_ErrorBadParameter:
      return av::error(AVERROR(EINVAL));
    case EB_ErrorDestroyThreadFailed:
    case EB_ErrorSemaphoreUnresponsive:
    case EB_ErrorDestroySemaphoreFailed:
    case EB_ErrorCreateMutexFailed:
    case EB_ErrorMutexUnresponsive:
    case EB_ErrorDestroyMutexFailed:
      return av::error(AVERROR_EXTERNAL);
    default:
      return av::error(AVERROR_UNKNOWN);
  }
}

std::uint32_t clamp_u32(std::int64_t v) {
  return static_cast<std::uint32_t>(
      std::clamp<std::int64_t>(v, 0, std::numeric_limits<std::uint32_t>::max()));
}

// An integer option in [low, high]: FFmpeg's text for a value that is no number or out of range.
Result<std::int64_t> integer(const std::string& value, std::int64_t low, std::int64_t high) {
  std::int64_t v = 0;
  const char* end = value.data() + value.size();
  auto [at, ec] = std::from_chars(value.data(), end, v);
  if (ec != std::errc{} || at != end) return av::error(AVERROR(EINVAL));
  if (v < low || v > high) return av::error(AVERROR(ERANGE));
  return v;
}

// The configuration of a stream, on top of the library's defaults in `c`, in the order FFmpeg's
// wrapper builds it: its option defaults, preset, rate, quantiser options, colour, GOP and frame
// rate, then the "svtav1-params" pairs (which the library parses; pairs it does not know are
// skipped), then the picture format. Keys that are not the wrapper's own are ignored.
Result<bool> configure(EbSvtAv1EncConfiguration& c, const bridge::VideoSettings& s,
                       const encode::OpenPlan& p) {
  std::map<std::string, std::string> options;
  for (const auto& [key, value] : p.options)
    options[key] = value;
  auto option = [&options](const char* key) -> const std::string* {
    auto it = options.find(key);
    return it == options.end() ? nullptr : &it->second;
  };

  c.hierarchical_levels = kHierarchicalLevels;
  c.tier = 0;
  c.scene_change_detection = 0;
  c.tile_columns = 0;
  c.tile_rows = 0;
  if (const std::string* preset = option("preset")) {
    auto v = integer(*preset, kMinPreset, kMaxPreset);
    if (!v) return v.error();
    c.enc_mode = static_cast<std::int8_t>(v.value());
  }
  if (p.bit_rate != 0) {
    c.target_bit_rate = clamp_u32(p.bit_rate);
    c.rate_control_mode = p.max_rate != p.bit_rate ? SVT_AV1_RC_MODE_VBR : SVT_AV1_RC_MODE_CBR;
    c.max_qp_allowed = kMaxQp;
    c.min_qp_allowed = kMinQp;
  }
  c.max_bit_rate = clamp_u32(p.max_rate);
  if (p.bit_rate != 0 && p.rc_buffer_size != 0) {
    c.maximum_buffer_size_ms = static_cast<std::int64_t>(p.rc_buffer_size) * 1000 / p.bit_rate;
  }
  const std::string* crf = option("crf");
  const std::string* qp = option("qp");
  if (crf) {
    auto v = integer(*crf, 0, kMaxQp);
    if (!v) return v.error();
    if (v.value() > 0) {
      c.qp = static_cast<std::uint32_t>(v.value());
      c.rate_control_mode = SVT_AV1_RC_MODE_CQP_OR_CRF;
      qp = nullptr;
    }
  }
  if (qp) {
    auto v = integer(*qp, 0, kMaxQp);
    if (!v) return v.error();
    if (v.value() > 0) {
      c.qp = static_cast<std::uint32_t>(v.value());
      c.rate_control_mode = SVT_AV1_RC_MODE_CQP_OR_CRF;
      c.enable_adaptive_quantization = 0;
    }
  }
  c.color_primaries = static_cast<EbColorPrimaries>(kColourPrimariesBt709);
  c.matrix_coefficients = static_cast<EbMatrixCoefficients>(kMatrixBt709);
  c.transfer_characteristics = static_cast<EbTransferCharacteristics>(kTransferSrgb);
  c.color_range = EB_CR_STUDIO_RANGE;
  c.intra_period_length = p.gop_size - 1;
  c.frame_rate_numerator = static_cast<std::uint32_t>(p.frame_rate);
  c.frame_rate_denominator = 1;
  c.intra_refresh_type = SVT_AV1_KF_REFRESH;
  c.logical_processors = kLogicalProcessors;
  c.look_ahead_distance = kLookAhead;
  if (const std::string* params = option("svtav1-params")) {
    std::string_view rest = *params;
    while (!rest.empty()) {
      const auto colon = rest.find(':');
      const std::string_view pair = rest.substr(0, colon);
      rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
      if (pair.empty()) continue;
      const auto eq = pair.find('=');
      if (eq == std::string_view::npos) return av::error(AVERROR(EINVAL));
      const std::string key(pair.substr(0, eq));
      const std::string value(pair.substr(eq + 1));
      // Releases before 1.5 know no "rtc"; a pair the library does not know changes nothing.
      (void)svt_av1_enc_parse_parameter(&c, key.c_str(), value.c_str());
    }
  }
  c.source_width = s.width;
  c.source_height = s.height;
  c.encoder_bit_depth = 8;
  c.encoder_color_format = EB_YUV420;
  c.profile = MAIN_PROFILE;
  return true;
}

// The library's view of an 8-bit planar 4:2:0 picture; it copies the planes when it is handed
// the picture.
struct Picture {
  EbSvtIOFormat planes{};
  EbBufferHeaderType header{};

  Picture(const std::uint8_t* const data[3], const int stride[3], int width, int height,
          std::int64_t pts) {
    planes.luma = const_cast<std::uint8_t*>(data[0]);
    planes.cb = const_cast<std::uint8_t*>(data[1]);
    planes.cr = const_cast<std::uint8_t*>(data[2]);
    planes.y_stride = static_cast<std::uint32_t>(stride[0]);
    planes.cb_stride = static_cast<std::uint32_t>(stride[1]);
    planes.cr_stride = static_cast<std::uint32_t>(stride[2]);
    planes.width = static_cast<std::uint32_t>(width);
    planes.height = static_cast<std::uint32_t>(height);
    planes.color_fmt = EB_YUV420;
    planes.bit_depth = EB_EIGHT_BIT;
    header.size = sizeof header;
    header.p_buffer = reinterpret_cast<std::uint8_t*>(&planes);
    header.n_filled_len = static_cast<std::uint32_t>(stride[0] * height +
                                                     (stride[1] + stride[2]) * ((height + 1) / 2));
    header.pts = pts;
    header.pic_type = EB_AV1_INVALID_PICTURE;
  }
};

// One stream of the library, from its handle to the end of the stream.
class Session {
 public:
  using Pending = std::deque<std::pair<std::int64_t, Clock::time_point>>;

  Session(int width, int height) : width_(width), height_(height) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() {
    end();
    finish(nullptr);
  }

  // Makes the handle; the library's default configuration goes to `defaults`.
  Result<bool> create(EbSvtAv1EncConfiguration& defaults) {
    if (EbErrorType e = svt_av1_enc_init_handle(&handle_, nullptr, &defaults); e != EB_ErrorNone) {
      handle_ = nullptr;
      return refusal(e);
    }
    return true;
  }

  Result<bool> start(EbSvtAv1EncConfiguration config) {
    if (EbErrorType e = svt_av1_enc_set_parameter(handle_, &config); e != EB_ErrorNone) {
      return refusal(e);
    }
    if (EbErrorType e = svt_av1_enc_init(handle_); e != EB_ErrorNone) return refusal(e);
    started_ = true;
    return true;
  }

  Result<bool> send(const std::uint8_t* const data[3], const int stride[3], std::int64_t pts,
                    Clock::time_point captured) {
    Picture picture(data, stride, width_, height_, pts);
    if (EbErrorType e = svt_av1_enc_send_picture(handle_, &picture.header); e != EB_ErrorNone) {
      return refusal(e);
    }
    ++frames_sent_;
    pending_.emplace_back(pts, captured);
    if (pending_.size() > encode::kPendingLimit) pending_.pop_front();
    return true;
  }

  // Takes every packet that is ready now; false when the library failed.
  bool take_ready(std::vector<encode::Encoded>& out) {
    for (;;) {
      EbBufferHeaderType* packet = nullptr;
      const EbErrorType e = svt_av1_enc_get_packet(handle_, &packet, 0);
      if (e == EB_ErrorMax) return false;
      if (e != EB_ErrorNone || !packet) return true;
      take(*packet, out);
      svt_av1_enc_release_out_buffer(&packet);
    }
  }

  std::uint64_t frames_sent() const { return frames_sent_; }
  const Pending& pending() const { return pending_; }

  // Tells the library that the stream ends; it finishes its frames on its own threads meanwhile.
  void end() {
    if (!started_ || ended_) return;
    ended_ = true;
    if (frames_sent_ == 0) {
      // SVT-AV1 1.4 never finishes a stream that had no frame.
      const int half_width = (width_ + 1) / 2;
      const std::size_t luma = static_cast<std::size_t>(width_) * height_;
      const std::size_t chroma = static_cast<std::size_t>(half_width) * ((height_ + 1) / 2);
      std::vector<std::uint8_t> blank(luma + 2 * chroma);
      const std::uint8_t* data[3] = {blank.data(), blank.data() + luma,
                                     blank.data() + luma + chroma};
      const int stride[3] = {width_, half_width, half_width};
      Picture picture(data, stride, width_, height_, 0);
      (void)svt_av1_enc_send_picture(handle_, &picture.header);
    }
    EbBufferHeaderType end{};
    end.size = sizeof end;
    end.pic_type = EB_AV1_INVALID_PICTURE;
    end.flags = EB_BUFFERFLAG_EOS;
    if (svt_av1_enc_send_picture(handle_, &end) != EB_ErrorNone) ended_ = false;
  }

  // After end(): waits until the library has handed out the end of the stream (the packets of
  // frames handed in go to `out` when given) and frees the handle. SVT-AV1 waits for ever when
  // it is freed before that.
  void finish(std::vector<encode::Encoded>* out) {
    if (!handle_) return;
    if (started_) {
      while (ended_) {
        EbBufferHeaderType* packet = nullptr;
        if (svt_av1_enc_get_packet(handle_, &packet, 1) != EB_ErrorNone || !packet) break;
        const bool last = (packet->flags & EB_BUFFERFLAG_EOS) != 0;
        if (out && frames_sent_ > 0) take(*packet, *out);
        svt_av1_enc_release_out_buffer(&packet);
        if (last) break;
      }
      (void)svt_av1_enc_deinit(handle_);
    }
    (void)svt_av1_enc_deinit_handle(handle_);
    handle_ = nullptr;
    pending_.clear();
    // The library's threads allocated from many heaps, and what they freed stays with the process
    // (hundreds of megabytes for every few streams at 1080p) unless it is handed back.
    malloc_trim(0);
  }

 private:
  void take(const EbBufferHeaderType& packet, std::vector<encode::Encoded>& out) {
    if (packet.n_filled_len == 0 || !packet.p_buffer) return;
    const std::int64_t t = packet.pts;
    encode::Encoded e;
    e.pts = t;
    while (!pending_.empty() && pending_.front().first < t) {
      e.captured = pending_.front().second;
      pending_.pop_front();
    }
    // The frame's own entry; else the first later one (as the FFmpeg encoders match them).
    if (!pending_.empty()) {
      e.captured = pending_.front().second;
      if (pending_.front().first == t) pending_.pop_front();
    }
    e.keyframe = packet.pic_type == EB_AV1_KEY_PICTURE;
    e.bytes.assign(packet.p_buffer, packet.p_buffer + packet.n_filled_len);
    out.push_back(std::move(e));
  }

  EbComponentType* handle_ = nullptr;
  bool started_ = false;  // svt_av1_enc_init succeeded
  bool ended_ = false;    // the end of the stream was handed in
  int width_ = 0;
  int height_ = 0;
  std::uint64_t frames_sent_ = 0;
  // Frames handed in whose packets have not come out: presentation time and capture instant.
  Pending pending_;
};

}  // namespace

struct Encoder::State {
  EbSvtAv1EncConfiguration config{};
  int width = 0;
  int height = 0;
  std::optional<encode::Convert> convert;
  std::unique_ptr<Session> session;
};

Encoder::Encoder(std::unique_ptr<State> state) : state_(std::move(state)) {}
Encoder::Encoder(Encoder&&) noexcept = default;
Encoder& Encoder::operator=(Encoder&&) noexcept = default;
Encoder::~Encoder() = default;

Result<Encoder> Encoder::open(const bridge::VideoSettings& s, const AVFrame& sample) {
  auto p = encode::plan(s);
  if (!p) return p.error();
  auto state = std::make_unique<State>();
  state->width = static_cast<int>(s.width);
  state->height = static_cast<int>(s.height);
  const bool direct = !sample.hw_frames_ctx && sample.format == AV_PIX_FMT_YUV420P &&
                      sample.width == state->width && sample.height == state->height;
  if (!direct) {
    auto convert = encode::Convert::create(sample, AV_PIX_FMT_YUV420P, state->width, state->height);
    if (!convert) return convert.error();
    state->convert.emplace(std::move(convert).value());
  }
  auto session = std::make_unique<Session>(state->width, state->height);
  if (auto made = session->create(state->config); !made) return made.error();
  if (auto configured = configure(state->config, s, p.value()); !configured) {
    return configured.error();
  }
  if (auto started = session->start(state->config); !started) return started.error();
  state->session = std::move(session);
  return Encoder(std::move(state));
}

Result<std::vector<encode::Encoded>> Encoder::encode(const AVFrame& frame, std::int64_t pts,
                                                     Clock::time_point captured, bool keyframe) {
  State& st = *state_;
  const AVFrame* send = &frame;
  if (st.convert) {
    auto converted = st.convert->run(frame);
    if (!converted) return converted.error();
    send = converted.value();
  }
  std::vector<encode::Encoded> out;
  // A keyframe starts a new stream. The old one is told that it ends and finishes its frames
  // while the new one starts; its packets go out first.
  std::unique_ptr<Session> old;
  if (keyframe && st.session && st.session->frames_sent() > 0) {
    old = std::move(st.session);
    old->end();
    auto fresh = std::make_unique<Session>(st.width, st.height);
    EbSvtAv1EncConfiguration defaults{};
    if (auto made = fresh->create(defaults); !made) return made.error();
    if (auto started = fresh->start(st.config); !started) return started.error();
    st.session = std::move(fresh);
  }
  if (!st.session) return av::error(AVERROR_EXTERNAL);
  Session& session = *st.session;

  const std::uint8_t* data[3] = {send->data[0], send->data[1], send->data[2]};
  const int stride[3] = {send->linesize[0], send->linesize[1], send->linesize[2]};
  if (auto sent = session.send(data, stride, pts, captured); !sent) return sent.error();
  if (old) old->finish(&out);

  // Handing this frame in releases the one before: its packet is awaited, this one's is not.
  const auto until = Clock::now() + kPacketWait;
  for (;;) {
    if (!session.take_ready(out)) return av::error(AVERROR_EXTERNAL);
    if (session.pending().size() <= kFramesHeld || Clock::now() >= until) break;
    std::this_thread::sleep_for(kPollInterval);
  }
  return out;
}

bool Encoder::holds_frame() const {
  return state_->session && !state_->session->pending().empty();
}

bool Encoder::converts() const {
  return state_->convert.has_value();
}

}  // namespace vornalith::bridge::svt_av1
