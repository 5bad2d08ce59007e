// The media start task: video first, then audio, each against what the viewer's offer accepted.

#include <algorithm>

#include <boost/system/system_error.hpp>

#include "client/session/media.hpp"
#include "client/session/video_settings.hpp"
#include "rt/select.hpp"

namespace vornalith::client::session {

namespace asio = boost::asio;

namespace {

constexpr std::uint32_t kHighProfile = 100;

rtc::Codec rtc_codec(Codec codec) {
  switch (codec) {
    case Codec::kAv1:
      return rtc::Codec::kAv1;
    case Codec::kH265:
      return rtc::Codec::kH265;
    case Codec::kH264:
      return rtc::Codec::kH264;
  }
  return rtc::Codec::kH264;
}

std::uint32_t profile_idc(std::uint32_t profile_level_id) {
  return (profile_level_id >> 16) & 0xff;
}

int profile_rank(const rtc::PayloadParams& params) {
  if (!params.profile_level_id) return 0;
  return profile_idc(*params.profile_level_id) == kHighProfile ? 1 : 2;
}

// The payload types the viewer accepted on `track`; none when the session has ended.
asio::awaitable<std::optional<std::vector<rtc::PayloadParams>>> negotiated(
    const peer::Session& session, std::string track) {
  try {
    auto ask = [track = std::move(track)](rtc::Engine& engine) {
      return engine.payload_params(track);
    };
    co_return co_await session.call(std::move(ask));
  } catch (const peer::SessionEnded&) {
    co_return std::nullopt;
  }
}

asio::awaitable<Result<VideoReady>> setup_video(StartJob& job) {
  auto params = co_await negotiated(job.session, *job.video_track);
  if (!params) co_return Error("session ended");
  const bridge::Bridge& bridge = job.context->bridge;
  std::string failure = "no working negotiated encoder";
  for (const Encoder& encoder : job.context->encoders()) {
    if (job.failed.count(encoder.name)) continue;
    auto chosen = preferred_payload(*params, rtc_codec(encoder.codec));
    if (!chosen) continue;
    bool h264_high = chosen->profile_level_id &&
                     profile_idc(*chosen->profile_level_id) == kHighProfile &&
                     encoder.name != "openh264";
    bridge::VideoSettings settings = video_settings(
        job.context->config.video, bridge.state().screen, job.quality, encoder, h264_high);
    auto opened = co_await bridge.video(settings);
    if (auto* stream = std::get_if<bridge::Stream>(&opened)) {
      Status status;
      status.screen = bridge.state().screen;
      status.codec = encoder.codec;
      status.encoder = encoder.name;
      status.width = settings.width;
      status.height = settings.height;
      status.max_bitrate = settings.max_bitrate;
      double pixel_width = status.screen.pixel_width == 0 ? 1.0 : status.screen.pixel_width;
      status.quality = Quality{settings.local_cursor,        settings.quality,
                               settings.max_bitrate,         settings.fps,
                               settings.width / pixel_width, settings.options};
      VideoReady ready{Media{encoder.name, std::move(*stream), chosen->pt}, std::move(status)};
      co_return std::move(ready);
    }
    auto& error = std::get<bridge::StreamError>(opened);
    if (error.capture) co_return std::move(error.error);
    // A bridge restart is no fault of this encoder, and no other would fare better before the
    // next run is ready.
    if (error.restart) {
      job.bridge_gone = true;
      co_return std::move(error.error);
    }
    failure = encoder.name + ": " + error.error.joined();
    job.failed.insert(encoder.name);
  }
  co_return Error(failure);
}

asio::awaitable<Result<Media>> setup_audio(StartJob& job) {
  auto params = co_await negotiated(job.session, *job.audio_track);
  std::optional<std::uint8_t> pt;
  if (params) {
    for (const auto& p : *params) {
      if (p.codec != rtc::Codec::kOpus) continue;
      pt = p.pt;
      break;
    }
  }
  if (!pt) co_return Error("the viewer does not decode Opus");
  auto opened = co_await job.context->bridge.audio();
  if (auto* error = std::get_if<bridge::StreamError>(&opened)) {
    if (error->restart) job.bridge_gone = true;
    co_return std::move(error->error);
  }
  Media media{std::nullopt, std::get<bridge::Stream>(std::move(opened)), *pt};
  co_return std::move(media);
}

asio::awaitable<Result<Ready>> setup(StartJob& job) {
  Ready ready;
  ready.quality = job.quality;
  if (job.video_track) ready.video.emplace(co_await setup_video(job));
  if (job.audio_track) ready.audio.emplace(co_await setup_audio(job));
  ready.failed = job.failed;
  ready.bridge_gone = job.bridge_gone;
  co_return std::move(ready);
}

}  // namespace

std::optional<rtc::PayloadParams> preferred_payload(const std::vector<rtc::PayloadParams>& params,
                                                    rtc::Codec codec) {
  const rtc::PayloadParams* best = nullptr;
  for (const auto& p : params) {
    if (p.codec != codec) continue;
    if (!best || profile_rank(p) < profile_rank(*best)) best = &p;
  }
  if (!best) return std::nullopt;
  return *best;
}

asio::awaitable<void> run_start(StartJob job) {
  std::optional<Result<Ready>> outcome;
  try {
    outcome.emplace(co_await rt::with_timeout(setup(job), kMediaStartTimeLimit));
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::timed_out) throw;
    outcome.emplace(Error("stream setup timed out"));
  }
  StartResult result{job.generation, std::move(*outcome)};
  (void)co_await job.results.send(std::move(result));
}

}  // namespace vornalith::client::session
