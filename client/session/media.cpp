// The media side of a viewer session: the "stream" and "quality" actions, media starts and their
// installation, the packets of the installed streams, and congestion following.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "client-log/diagnostics.hpp"
#include "client/session/reply.hpp"
#include "client/session/viewer.hpp"

namespace vornalith::client::session {

namespace asio = boost::asio;
using SteadyClock = std::chrono::steady_clock;

namespace {

enum class Written : std::uint8_t { kWritten, kNoWriter, kFailed };

struct WriteOutcome {
  Written written = Written::kWritten;
  std::string error;
  bool congested = false;
};

// The oldest packet of the track's send queue has waited longer than kCongestionAge.
bool congested(const rtc::Engine& engine, const std::string& track) {
  auto tx = engine.stream_tx(track);
  if (!tx || !tx->oldest_unsent) return false;
  return SteadyClock::now() - *tx->oldest_unsent > kCongestionAge;
}

// Writes one frame on the engine; for video also runs the congestion test.
asio::awaitable<WriteOutcome> write_frame(const peer::Session& session, std::string track,
                                          std::uint8_t pt, SteadyClock::time_point wall,
                                          std::uint64_t media_time, Bytes payload, bool video) {
  auto write = [track = std::move(track), pt, wall, media_time, payload = std::move(payload),
                video](rtc::Engine& engine) {
    WriteOutcome outcome;
    auto writer = engine.writer(track);
    if (!writer) {
      outcome.written = Written::kNoWriter;
      return outcome;
    }
    auto result =
        writer->write(pt, std::chrono::time_point_cast<rtc::Duration>(wall), media_time, payload);
    if (result.status == rtc::WriteStatus::kError) {
      outcome.written = Written::kFailed;
      outcome.error = result.error;
      return outcome;
    }
    if (video) outcome.congested = congested(engine, track);
    return outcome;
  };
  co_return co_await session.call(std::move(write));
}

}  // namespace

std::optional<Error> Viewer::reply_ok(std::uint64_t request) {
  auto built = answer(request, Payload{});
  return send(Control(std::move(built.first)));
}

std::optional<Error> Viewer::reply_error(std::uint64_t request, const Error& error) {
  auto built = answer(request, error);
  return send(Control(std::move(built.first)));
}

Result<bool> Viewer::start_media(bool force, std::optional<std::uint64_t> request) {
  bool want_video = video_on_ && (force || (starting_ && starting_->video) || !video_ ||
                                  !running_ || quality_differs(*running_, desired_));
  if (want_video && !video_track_) return Error("the offer has no video");
  bool want_audio = audio_on_ && !audio_;
  if (want_audio && !audio_track_) return Error("the offer has no audio");

  std::vector<std::uint64_t> carried;
  if (starting_) {
    Starting old = std::move(*starting_);
    starting_.reset();
    old.task.abort();
    if (request) {
      for (std::uint64_t id : old.requests) {
        if (auto e = reply_error(id, Error("stream setup was superseded"))) return *e;
      }
      old.settled->send(true);
    } else {
      carried = std::move(old.requests);
    }
  }
  auto settled = std::make_unique<rt::WatchSender<bool>>(rt::watch<bool>(false).first);
  if (!want_video && !want_audio) {
    for (std::uint64_t id : carried) {
      if (auto e = reply_ok(id)) return *e;
    }
    settled->send(true);
    return false;
  }
  if (request) carried.push_back(*request);
  ++generation_;
  StartJob job{want_video ? video_track_ : std::nullopt,
               want_audio ? audio_track_ : std::nullopt,
               desired_,
               failed_,
               context_,
               session_,
               results_tx_,
               generation_};
  auto task = rt::spawn_task(executor_, run_start(std::move(job)));
  starting_.emplace(Starting{std::move(carried), std::move(settled), std::move(task), generation_,
                             want_video, want_audio});
  return true;
}

std::optional<Error> Viewer::started(StartResult result) {
  if (!starting_ || starting_->generation != result.first) return std::nullopt;
  Starting start = std::move(*starting_);
  starting_.reset();
  std::optional<Error> failure;
  bool bridge_gone = false;
  if (result.second.ok()) {
    Ready ready = std::move(result.second).value();
    failed_ = std::move(ready.failed);
    bridge_gone = ready.bridge_gone;
    if (ready.video) {
      if (!ready.video->ok()) {
        failure = ready.video->error();
      } else {
        VideoReady video = std::move(*ready.video).value();
        media_timer_.reset();
        std::uint64_t ceiling = video.status.max_bitrate;
        (void)session_.run([ceiling](rtc::Engine& engine) { engine.set_desired_bitrate(ceiling); });
        (void)context_->bridge.send(
            bridge::request::Bandwidth{video.media.stream.id(), bandwidth_});
        video_.reset();
        video_.emplace(std::move(video.media));
        running_ = ready.quality;
        if (auto e = send(Control(std::move(video.status)))) return e;
      }
    }
    if (ready.audio) {
      if (!ready.audio->ok()) {
        if (!failure) failure = ready.audio->error();
      } else {
        audio_.reset();
        audio_.emplace(std::move(*ready.audio).value());
      }
    }
  } else {
    failure = result.second.error();
  }
  if (!failure) {
    for (std::uint64_t id : start.requests) {
      if (auto e = reply_ok(id)) return e;
    }
    start.settled->send(true);
    return std::nullopt;
  }
  diagnostics::failure("control", "Media setup failed.", *failure);
  if (!start.requests.empty() || !video_on_ || video_ || bridge_gone) {
    for (std::uint64_t id : start.requests) {
      if (auto e = reply_error(id, *failure)) return e;
    }
    start.settled->send(true);
    // What a bridge restart kept from starting comes with the next run.
    if (bridge_gone) return resume();
    return std::nullopt;
  }
  // Video is wanted, none runs, nobody waits, and no encoder gives it: the session ends, and its
  // close tells the viewer why.
  start.settled->send(true);
  return failure;
}

std::optional<Error> Viewer::resume() {
  // Between runs, the next run's "ready" calls bridge_ready().
  if (context_->bridge.between_runs()) return std::nullopt;
  return bridge_ready();
}

std::optional<Error> Viewer::bridge_ready() {
  bool video_gone = video_on_ && !video_;
  bool audio_gone = audio_on_ && !audio_;
  if (!video_gone && !audio_gone) return std::nullopt;
  // A start in flight that includes what is gone brings it, or its outcome resumes it.
  if (starting_ && (starting_->video || !video_gone) && (starting_->audio || !audio_gone)) {
    return std::nullopt;
  }
  // A new bridge process: the encoders that failed in the last one get another chance.
  failed_.clear();
  auto restarted = start_media(false, std::nullopt);
  if (!restarted.ok()) return restarted.error();
  return std::nullopt;
}

Result<bool> Viewer::join_start(std::uint64_t request) {
  if (starting_->requests.size() >= kMaxStartWaiters) {
    return Error("too many pending stream requests");
  }
  starting_->requests.push_back(request);
  return true;
}

Result<bool> Viewer::stream(std::uint64_t request, bool video, bool audio) {
  if (auto e = allowed(scopes_, Scope::kView)) return *e;
  if (video && !video_track_) return Error("the offer has no video");
  if (audio && !audio_track_) return Error("the offer has no audio");
  bool changed = video != video_on_ || audio != audio_on_;
  // Asking for video while none runs tries every encoder again: the failures that stopped it (a
  // bridge run that ended, say) may be over.
  if (video && !video_) failed_.clear();
  video_on_ = video;
  audio_on_ = audio;
  if (!video) {
    video_.reset();
    media_timer_.reset();
  }
  if (!audio) audio_.reset();
  if (changed || !starting_) return start_media(false, request);
  return join_start(request);
}

Result<bool> Viewer::quality(std::uint64_t request, const Quality& update) {
  if (auto e = allowed(scopes_, Scope::kView)) return *e;
  if (update.encoder_options) {
    if (auto e = allowed(scopes_, Scope::kShell)) return *e;
  }
  if (update.scale && !(*update.scale > 0 && *update.scale <= 1)) {
    return Error("scale must be between zero and one");
  }
  Quality next = merged(desired_, update);
  bool changed = quality_differs(next, desired_);
  desired_ = std::move(next);
  if (!changed) {
    if (starting_) return join_start(request);
    if (!video_on_ || (running_ && !quality_differs(*running_, desired_))) return false;
  } else if (!video_on_) {
    return false;
  }
  failed_.clear();
  return start_media(true, request);
}

std::optional<Error> Viewer::settle(std::uint64_t request, Result<bool> outcome) {
  if (!outcome.ok()) {
    diagnostics::failure("control", "Remote operation failed.", outcome.error());
    return reply_error(request, outcome.error());
  }
  if (outcome.value()) return std::nullopt;
  return reply_ok(request);
}

void Viewer::congest(bool is_congested) {
  if (!video_) {
    media_timer_.reset();
    return;
  }
  bool followed = media_timer_.has_value();
  if (is_congested != followed) {
    bool handed =
        context_->bridge.send(bridge::request::Congested{video_->stream.id(), is_congested});
    if (is_congested == handed) {
      // Congestion began and the bridge knows, or it ended and the bridge has not heard yet.
      media_timer_ = SteadyClock::now() + kCongestionRetest;
    } else {
      media_timer_.reset();
    }
    return;
  }
  if (is_congested) {
    media_timer_ = SteadyClock::now() + kCongestionRetest;
  } else {
    media_timer_.reset();
  }
}

asio::awaitable<std::optional<Error>> Viewer::media_timer_fired() {
  // The timer stays set through the test: it marks congestion as followed, and congest() must
  // see that to tell the bridge when congestion ends (the bridge holds every frame until then, so
  // no packet write would ever test again).
  if (!video_track_) co_return Error("video track closed");
  bool result = false;
  try {
    auto test = [track = *video_track_](rtc::Engine& engine) { return congested(engine, track); };
    result = co_await session_.call(std::move(test));
  } catch (const peer::SessionEnded& e) {
    co_return Error(e.what());
  }
  congest(result);
  co_return std::nullopt;
}

asio::awaitable<StreamItem> Viewer::next_video() {
  std::uint64_t id = video_->stream.id();
  auto item = co_await video_->stream.next();
  co_return StreamItem{id, std::move(item)};
}

asio::awaitable<StreamItem> Viewer::next_audio() {
  std::uint64_t id = audio_->stream.id();
  auto item = co_await audio_->stream.next();
  co_return StreamItem{id, std::move(item)};
}

asio::awaitable<std::optional<Error>> Viewer::video_item(StreamItem item) {
  // An item of a stream that has since been replaced or stopped is dropped.
  if (!video_ || video_->stream.id() != item.first) co_return std::nullopt;
  if (auto* failed = std::get_if<bridge::StreamError>(&item.second)) {
    if (failed->capture) {
      Error stopped = failed->error.context("video stopped");
      diagnostics::failure("control", "Media setup failed.", stopped);
      co_return stopped;
    }
    bool restart = failed->restart;
    if (video_->encoder && !restart) failed_.insert(*video_->encoder);
    Error stopped("video stopped: " + failed->error.joined());
    video_.reset();
    media_timer_.reset();
    if (starting_ && starting_->video) co_return std::nullopt;
    // The bridge restarted: the same encoder resumes in the next run, with a key frame.
    if (restart) co_return resume();
    auto restarted = start_media(true, std::nullopt);
    if (!restarted.ok()) {
      Error why = restarted.error().context(stopped.message());
      diagnostics::failure("control", "Media setup failed.", why);
      co_return why;
    }
    co_return std::nullopt;
  }
  auto& packet = std::get<bridge::Packet>(item.second);
  if (auto* cursor = std::get_if<bridge::CursorPacket>(&packet)) {
    co_return send(Control(control::Cursor{std::move(cursor->cursor)}));
  }
  if (!video_track_) co_return std::nullopt;
  auto& media = std::get<bridge::MediaPacket>(packet);
  auto stamp = video_clock_.stamp(item.first, media.pts, media.captured, kVideoClockRate);
  WriteOutcome outcome;
  try {
    outcome = co_await write_frame(session_, *video_track_, video_->pt, stamp.wall,
                                   stamp.media_time, std::move(media.payload), true);
  } catch (const peer::SessionEnded& e) {
    co_return Error(e.what());
  }
  if (outcome.written == Written::kNoWriter) co_return Error("video track closed");
  if (outcome.written == Written::kFailed) co_return Error(outcome.error);
  congest(outcome.congested);
  co_return std::nullopt;
}

asio::awaitable<std::optional<Error>> Viewer::audio_item(StreamItem item) {
  if (!audio_ || audio_->stream.id() != item.first) co_return std::nullopt;
  if (auto* failed = std::get_if<bridge::StreamError>(&item.second)) {
    audio_.reset();
    if (failed->restart) {
      if (starting_ && starting_->audio) co_return std::nullopt;
      co_return resume();
    }
    std::string line = "audio stopped: " + failed->error.joined() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    if (!starting_) co_return std::nullopt;
    auto restarted = start_media(false, std::nullopt);
    if (!restarted.ok()) co_return restarted.error();
    co_return std::nullopt;
  }
  auto& packet = std::get<bridge::Packet>(item.second);
  auto* media = std::get_if<bridge::MediaPacket>(&packet);
  if (!media || !audio_track_) co_return std::nullopt;
  auto stamp = audio_clock_.stamp(item.first, media->pts, media->captured, kAudioClockRate);
  WriteOutcome outcome;
  try {
    outcome = co_await write_frame(session_, *audio_track_, audio_->pt, stamp.wall,
                                   stamp.media_time, std::move(media->payload), false);
  } catch (const peer::SessionEnded& e) {
    co_return Error(e.what());
  }
  if (outcome.written == Written::kFailed) co_return Error(outcome.error);
  co_return std::nullopt;
}

std::optional<Error> Viewer::bridge_changed() {
  if (!video_on_) return std::nullopt;
  failed_.clear();
  auto restarted = start_media(true, std::nullopt);
  if (!restarted.ok()) return restarted.error();
  return std::nullopt;
}

std::optional<Error> Viewer::media_event(rtc::Event& event) {
  if (auto* added = std::get_if<rtc::MediaAdded>(&event)) {
    (added->kind == rtc::MediaKind::kVideo ? video_track_ : audio_track_) = added->mid;
    if (added->kind == rtc::MediaKind::kVideo) {
      (void)session_.run([mid = added->mid](rtc::Engine& engine) {
        engine.set_resend_cache(mid, kVideoResendPackets, kVideoResendAge);
      });
    }
    return std::nullopt;
  }
  if (std::holds_alternative<rtc::KeyframeRequest>(event)) {
    if (video_) (void)context_->bridge.send(bridge::request::Keyframe{video_->stream.id()});
    return std::nullopt;
  }
  if (auto* estimate = std::get_if<rtc::EgressBitrate>(&event)) {
    bandwidth_ = estimate->bps;
    if (video_) {
      (void)context_->bridge.send(bridge::request::Bandwidth{video_->stream.id(), bandwidth_});
    }
  }
  return std::nullopt;
}

}  // namespace vornalith::client::session
