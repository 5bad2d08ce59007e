#include "bridge/media/audio.hpp"

#include <algorithm>
#include <cstring>
#include <deque>
#include <exception>

extern "C" {
#include <libavutil/channel_layout.h>
}

#include "bridge/media/av.hpp"

namespace vornalith::bridge::audio {

namespace {

constexpr std::size_t kFrameValues = static_cast<std::size_t>(kFrameSamples) * kChannels;

Result<av::CodecContext> open_opus() {
  const AVCodec* codec = avcodec_find_encoder_by_name("libopus");
  if (!codec) return Error("libav lacks libopus");
  av::CodecContext ctx(avcodec_alloc_context3(codec));
  if (!ctx) return av::error(AVERROR(ENOMEM));
  ctx->sample_rate = kSampleRate;
  av_channel_layout_default(&ctx->ch_layout, kChannels);
  ctx->sample_fmt = AV_SAMPLE_FMT_FLT;
  ctx->time_base = AVRational{1, kSampleRate};
  ctx->bit_rate = kBitRate;
  av::Dictionary options;
  options.set("application", "lowdelay");
  options.set("frame_duration", "20");
  if (int rc = avcodec_open2(ctx.get(), codec, options.out()); rc < 0) return av::error(rc);
  return ctx;
}

}  // namespace

std::optional<stream::Failure> run(stream::SoundSource& source, stream::StreamLink& link) {
  auto opened = open_opus();
  if (!opened) return stream::Failure{opened.error()};
  av::CodecContext ctx = std::move(opened).value();
  if (!link.send_started()) return std::nullopt;

  av::Frame frame = av::make_frame();
  av::Packet packet = av::make_packet();
  std::vector<float> buffer;
  std::int64_t clock = 0;
  stream::Clock::time_point captured{};

  for (;;) {
    stream::Command ignored;
    if (link.poll(ignored) == stream::Poll::kClosed) return std::nullopt;

    stream::Receive r = source.receive(kReceiveWait);
    if (std::holds_alternative<stream::receive::TimedOut>(r)) continue;
    if (std::holds_alternative<stream::receive::Closed>(r)) {
      return stream::Failure{Error("native audio capture stopped")};
    }
    if (auto* e = std::get_if<stream::receive::SourceError>(&r)) {
      return stream::Failure{Error(e->text)};
    }
    auto& block = std::get<stream::receive::Block>(r).sound;
    captured = block.captured;
    buffer.insert(buffer.end(), block.samples.begin(), block.samples.end());

    std::size_t used = 0;
    while (buffer.size() - used >= kFrameValues) {
      av_frame_unref(frame.get());
      frame->format = AV_SAMPLE_FMT_FLT;
      frame->nb_samples = kFrameSamples;
      frame->sample_rate = kSampleRate;
      av_channel_layout_default(&frame->ch_layout, kChannels);
      if (int rc = av_frame_get_buffer(frame.get(), 0); rc < 0) {
        return stream::Failure{av::error(rc)};
      }
      std::memcpy(frame->data[0], buffer.data() + used, kFrameValues * sizeof(float));
      used += kFrameValues;
      frame->pts = clock;
      if (int rc = avcodec_send_frame(ctx.get(), frame.get()); rc < 0) {
        return stream::Failure{av::error(rc)};
      }
      clock += kFrameSamples;
      while (avcodec_receive_packet(ctx.get(), packet.get()) >= 0) {
        if (packet->size > 0) {
          const std::int64_t pts = packet->pts != AV_NOPTS_VALUE ? packet->pts : clock;
          auto sent = link.send_packet(
              std::span<const std::uint8_t>(packet->data, static_cast<std::size_t>(packet->size)),
              static_cast<std::uint64_t>(std::max<std::int64_t>(pts, 0)), captured, true);
          if (sent == stream::Delivery::kGone) return std::nullopt;
        }
        av_packet_unref(packet.get());
      }
    }
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(used));
  }
}

void spawn(std::unique_ptr<stream::SoundSource> source, std::unique_ptr<stream::StreamLink> link) {
  stream::spawn_detached([source = std::move(source), link = std::move(link)]() mutable {
    std::optional<stream::Failure> failure;
    try {
      failure = run(*source, *link);
    } catch (const std::exception& e) {
      failure = stream::Failure{stream::panicked("audio", e.what())};
    } catch (...) {
      failure = stream::Failure{stream::panicked("audio", "unknown exception")};
    }
    source.reset();
    if (failure) link->end(*failure);
  });
}

}  // namespace vornalith::bridge::audio
