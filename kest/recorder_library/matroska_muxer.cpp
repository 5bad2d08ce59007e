// kest-recorder.so: the Matroska muxer of kest's recordings, on FFmpeg's libavformat. kest opens
// this library only when it records (kest/muxer.hpp).
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
}

#include "kest/muxer.hpp"

namespace vornalith::kest {

namespace {

// Bytes of zero padding FFmpeg wants after extradata.
constexpr std::size_t kExtradataPadding = 64;

MuxerFailure av_failure(int code, std::string context = {}) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return MuxerFailure{text, std::move(context)};
}

bool set_extradata(AVCodecParameters* parameters, std::span<const std::uint8_t> bytes) {
  auto* buffer = static_cast<std::uint8_t*>(av_mallocz(bytes.size() + kExtradataPadding));
  if (buffer == nullptr) return false;
  if (!bytes.empty()) std::memcpy(buffer, bytes.data(), bytes.size());
  parameters->extradata = buffer;
  parameters->extradata_size = static_cast<int>(bytes.size());
  return true;
}

class MatroskaMuxer final : public Muxer {
 public:
  ~MatroskaMuxer() override {
    if (context_ == nullptr) return;
    if (context_->pb != nullptr) avio_closep(&context_->pb);
    avformat_free_context(context_);
  }

  std::optional<MuxerFailure> open(const std::string& path, const MuxerLayout& layout) {
    std::string context_text = "create " + path;
    int rc = avformat_alloc_output_context2(&context_, nullptr, "matroska", path.c_str());
    if (rc < 0 || context_ == nullptr) return av_failure(rc, context_text);
    rc = avio_open(&context_->pb, path.c_str(), AVIO_FLAG_WRITE);
    if (rc < 0) return av_failure(rc, context_text);

    AVStream* video = avformat_new_stream(context_, nullptr);
    if (video == nullptr) return av_failure(AVERROR(ENOMEM));
    video->time_base = AVRational{1, static_cast<int>(layout.video_clock_rate)};
    video->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    video->codecpar->codec_id = layout.video == MediaCodec::kH264   ? AV_CODEC_ID_H264
                                : layout.video == MediaCodec::kH265 ? AV_CODEC_ID_HEVC
                                                                    : AV_CODEC_ID_AV1;
    video->codecpar->width = static_cast<int>(layout.width);
    video->codecpar->height = static_cast<int>(layout.height);
    if (!set_extradata(video->codecpar, layout.video_extradata)) {
      return av_failure(AVERROR(ENOMEM));
    }

    AVStream* audio = avformat_new_stream(context_, nullptr);
    if (audio == nullptr) return av_failure(AVERROR(ENOMEM));
    audio->time_base = AVRational{1, static_cast<int>(layout.audio_clock_rate)};
    audio->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
    audio->codecpar->codec_id = AV_CODEC_ID_OPUS;
    audio->codecpar->sample_rate = static_cast<int>(layout.audio_clock_rate);
    av_channel_layout_default(&audio->codecpar->ch_layout, 2);
    if (!set_extradata(audio->codecpar, layout.audio_extradata)) {
      return av_failure(AVERROR(ENOMEM));
    }

    rc = avformat_write_header(context_, nullptr);
    if (rc < 0) return av_failure(rc, "write recording header");
    video_ = video->index;
    audio_ = audio->index;
    return std::nullopt;
  }

  std::int64_t rescale(MuxerStream stream, std::int64_t ticks,
                       std::uint32_t clock_rate) const override {
    return av_rescale_q(ticks, AVRational{1, static_cast<int>(clock_rate)},
                        context_->streams[index(stream)]->time_base);
  }

  std::optional<MuxerFailure> write(MuxerStream stream, std::int64_t dts, bool key,
                                    std::span<const std::uint8_t> payload) override {
    const std::string context = "write recorded media";
    AVPacket* av = av_packet_alloc();
    if (av == nullptr) return av_failure(AVERROR(ENOMEM), context);
    int rc = av_new_packet(av, static_cast<int>(payload.size()));
    if (rc < 0) {
      av_packet_free(&av);
      return av_failure(rc, context);
    }
    std::memcpy(av->data, payload.data(), payload.size());
    av->pts = dts;
    av->dts = dts;
    av->stream_index = index(stream);
    if (key) av->flags |= AV_PKT_FLAG_KEY;
    rc = av_interleaved_write_frame(context_, av);
    av_packet_free(&av);
    if (rc < 0) return av_failure(rc, context);
    return std::nullopt;
  }

  std::optional<MuxerFailure> finish() override {
    int rc = av_write_trailer(context_);
    if (rc < 0) return av_failure(rc);
    return std::nullopt;
  }

 private:
  int index(MuxerStream stream) const { return stream == MuxerStream::kVideo ? video_ : audio_; }

  AVFormatContext* context_ = nullptr;
  int video_ = 0;
  int audio_ = 0;
};

MuxerOpened open_matroska(const std::string& path, const MuxerLayout& layout) {
  auto muxer = std::make_unique<MatroskaMuxer>();
  if (auto failed = muxer->open(path, layout)) return MuxerOpened{nullptr, std::move(*failed)};
  return MuxerOpened{std::move(muxer), {}};
}

const MuxerLibrary kLibrary{kMuxerAbi, open_matroska};

}  // namespace

}  // namespace vornalith::kest

extern "C" __attribute__((visibility("default"))) const vornalith::kest::MuxerLibrary*
vornalith_kest_muxer_library() {
  return &vornalith::kest::kLibrary;
}
