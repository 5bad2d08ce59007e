#include "bridge/media/video.hpp"

#include <malloc.h>

#include <algorithm>
#include <exception>

#include "bridge/media/bitrate.hpp"
#include "bridge/media/convert.hpp"
#include "bridge/media/encoder.hpp"

namespace vornalith::bridge::video {

namespace {

using stream::Clock;
using namespace std::chrono_literals;

struct Geometry {
  int width = 0;
  int height = 0;
  AVPixelFormat format = AV_PIX_FMT_NONE;
  friend bool operator==(const Geometry&, const Geometry&) = default;
};

class Loop {
 public:
  Loop(const bridge::VideoSettings& settings, stream::PictureSource& source,
       stream::StreamLink& link, const Options& options)
      : settings_(settings),
        source_(source),
        link_(link),
        time_(*options.time),
        origin_(*options.origin),
        rate_(settings.max_bitrate, options.time->now()),
        cursor_pending_(settings.local_cursor) {
    if (settings.fps > 0) {
      interval_ =
          std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(1s) / settings.fps);
    }
  }

  std::optional<stream::Failure> run() {
    for (;;) {
      if (!take_commands()) return std::nullopt;
      take_waiting_fall();
      if (link_.take_refresh()) cursor_pending_ = settings_.local_cursor;
      congested_ = link_.congested();
      if (cursor_pending_) cursor_pending_ = !link_.try_send_cursor();

      stream::Wait w = source_.wait(deadline());
      if (auto* ready = std::get_if<stream::wait::Ready>(&w)) {
        latest_ = std::move(ready->picture);
        if (congested_ || !(keyframe_wanted_ || pacing_due(time_.now()))) {
          held_ = true;
          continue;
        }
        if (auto end = encode(false); end) return end->failure;
      } else if (std::holds_alternative<stream::wait::TimedOut>(w)) {
        if (!latest_ || congested_) continue;
        const auto now = time_.now();
        if (held_ && pacing_due(now)) {
          if (auto end = encode(false); end) return end->failure;
        } else if (keyframe_wanted_ || latest_->captured + kRepeatAfter <= now) {
          // Repeat the picture as captured now, so that the next repeat waits a whole second.
          latest_->captured = now;
          if (!keyframe_wanted_ && !pacing_due(now)) {
            held_ = true;
            continue;
          }
          if (auto end = encode(true); end) return end->failure;
        } else if (release_due(now)) {
          // The same picture once more; it stands for no new frame in the pacing.
          latest_->captured = now;
          const auto paced = last_encode_;
          if (auto end = encode(true); end) return end->failure;
          last_encode_ = paced;
        }
      } else if (auto* closed = std::get_if<stream::wait::Closed>(&w)) {
        return stream::Failure{Error(closed->error.value_or("native video capture stopped")), true};
      }
    }
  }

 private:
  // How a pass that encoded ends the loop: with a failure, or normally (failure empty).
  struct End {
    std::optional<stream::Failure> failure;
  };

  // False when the server closed the command channel.
  bool take_commands() {
    stream::Command command;
    for (;;) {
      switch (link_.poll(command)) {
        case stream::Poll::kEmpty:
          return true;
        case stream::Poll::kClosed:
          return false;
        case stream::Poll::kCommand:
          break;
      }
      if (std::holds_alternative<stream::Keyframe>(command)) {
        keyframe_wanted_ = true;
        cursor_pending_ = settings_.local_cursor;
        continue;
      }
      const auto estimate = std::get<stream::Bandwidth>(command).bits_per_second;
      const auto now = time_.now();
      // A keyframe costs several frames' worth of the path at once: an encoder that takes the
      // new rate as it runs keeps its stream and follows the estimate closely; one that cannot is
      // opened anew, and only for changes worth a keyframe.
      bool reopen = false;
      if (encoder_ && encoder_->takes_rate_live()) {
        reopen = rate_.apply_live(estimate, now) == BitrateTarget::Change::kTarget &&
                 !encoder_->set_bitrate(rate_.target());
      } else if (encoder_ && encoder_->keyframe_per_rate()) {
        reopen = rate_.apply_spaced(estimate, now) == BitrateTarget::Change::kReopen;
      } else {
        reopen = rate_.apply(estimate, now, encoder_.has_value()) == BitrateTarget::Change::kReopen;
      }
      if (reopen) reopen_encoder();
    }
  }

  void reopen_encoder() {
    encoder_.reset();
    keyframe_wanted_ = true;
  }

  // A fall of the estimate that waited for the rise interval, once its time has come.
  void take_waiting_fall() {
    if (rate_.due(time_.now(), encoder_.has_value()) == BitrateTarget::Change::kReopen) {
      reopen_encoder();
    }
  }

  // Whether the encoder has kept a picture the viewer has not seen (a new one, or a keyframe) for
  // kReleaseAfter without a newer one to push it out.
  bool release_awaited() const {
    return unreleased_ && !held_ && encoder_ && encoder_->holds_frame() && last_encode_;
  }
  bool release_due(Clock::time_point now) const {
    return release_awaited() && *last_encode_ + kReleaseAfter <= now;
  }

  bool pacing_due(Clock::time_point now) const {
    return !interval_ || !last_encode_ || *last_encode_ + *interval_ <= now;
  }

  std::optional<Clock::time_point> deadline() const {
    std::optional<Clock::time_point> at;
    auto earliest = [&at](Clock::time_point t) {
      if (!at || t < *at) at = t;
    };
    const auto now = time_.now();
    if (latest_ && !congested_) {
      if (held_ || keyframe_wanted_) {
        if (interval_ && last_encode_ && !keyframe_wanted_ && *last_encode_ + *interval_ > now) {
          earliest(*last_encode_ + *interval_);
        } else {
          earliest(now);
        }
      }
      earliest(latest_->captured + kRepeatAfter);
      if (release_awaited()) earliest(*last_encode_ + kReleaseAfter);
    }
    if (cursor_pending_) earliest(now + kCursorRetry);
    if (auto due = rate_.due_at(); due && encoder_) earliest(*due);
    return at;
  }

  // Encodes the latest picture (a `repeat` of one encoded before) and delivers the packets; an
  // End when the loop is to stop.
  std::optional<End> encode(bool repeat) {
    held_ = false;
    last_encode_ = time_.now();
    AVFrame& frame = *latest_->frame;
    const Geometry geometry{frame.width, frame.height, encode::software_format(frame)};
    if (geometry_ != geometry) {
      encoder_.reset();
      geometry_ = geometry;
    }
    if (!encoder_) {
      take_waiting_fall();
      bridge::VideoSettings s = settings_;
      s.max_bitrate = rate_.target();
      auto opened = encode::Encoder::open(s, frame);
      if (!opened) return End{stream::Failure{opened.error()}};
      encoder_.emplace(std::move(opened).value());
      keyframe_wanted_ = true;
    }
    const auto origin = origin_.fix(latest_->captured);
    last_pts_ = presentation_time(origin, latest_->captured, last_pts_);
    const bool keyframe = keyframe_wanted_;
    keyframe_wanted_ = false;
    unreleased_ = !repeat || keyframe;
    auto packets = encoder_->encode(frame, last_pts_, latest_->captured, keyframe);
    if (!packets) return End{stream::Failure{packets.error()}};
    if (!deliver(packets.value())) return End{};
    return std::nullopt;
  }

  // False when the event channel is gone.
  bool deliver(const std::vector<encode::Encoded>& packets) {
    if (packets.empty()) return true;
    if (!started_) {
      if (!link_.send_started()) return false;
      started_ = true;
    }
    for (const auto& p : packets) {
      if (waiting_for_keyframe_ && !p.keyframe) continue;
      switch (link_.send_packet(p.bytes,
                                static_cast<std::uint64_t>(std::max<std::int64_t>(p.pts, 0)),
                                p.captured, p.keyframe)) {
        case stream::Delivery::kQueued:
          waiting_for_keyframe_ = false;
          break;
        case stream::Delivery::kDropped:
          // What follows would depend on the lost packet: send nothing until a keyframe.
          waiting_for_keyframe_ = true;
          keyframe_wanted_ = true;
          break;
        case stream::Delivery::kGone:
          return false;
      }
    }
    return true;
  }

  const bridge::VideoSettings& settings_;
  stream::PictureSource& source_;
  stream::StreamLink& link_;
  stream::TimeSource& time_;
  TimeOrigin& origin_;

  std::optional<Clock::duration> interval_;
  BitrateTarget rate_;
  std::optional<encode::Encoder> encoder_;
  std::optional<Geometry> geometry_;
  bool keyframe_wanted_ = true;
  std::int64_t last_pts_ = -1;
  std::optional<stream::Picture> latest_;
  bool held_ = false;
  // The last picture encoded is new or a keyframe.
  bool unreleased_ = false;
  std::optional<Clock::time_point> last_encode_;
  bool congested_ = false;
  bool cursor_pending_;
  bool started_ = false;
  bool waiting_for_keyframe_ = false;
};

}  // namespace

Clock::time_point TimeOrigin::fix(Clock::time_point captured) {
  std::lock_guard lock(mutex_);
  if (!origin_) origin_ = captured;
  return *origin_;
}

TimeOrigin& timestamp() {
  static TimeOrigin origin;
  return origin;
}

std::int64_t presentation_time(Clock::time_point origin, Clock::time_point captured,
                               std::int64_t last) {
  const auto micros =
      captured < origin
          ? std::int64_t{0}
          : std::chrono::duration_cast<std::chrono::microseconds>(captured - origin).count();
  return std::max(last + 1, micros * 9 / 100);
}

std::optional<stream::Failure> run(const bridge::VideoSettings& settings,
                                   stream::PictureSource& source, stream::StreamLink& link,
                                   const Options& options) {
  Loop loop(settings, source, link, options);
  return loop.run();
}

void spawn(bridge::VideoSettings settings, std::unique_ptr<stream::PictureSource> source,
           std::unique_ptr<stream::StreamLink> link) {
  stream::spawn_detached([settings = std::move(settings), source = std::move(source),
                          link = std::move(link)]() mutable {
    std::optional<stream::Failure> failure;
    try {
      failure = run(settings, *source, *link);
    } catch (const std::exception& e) {
      failure = stream::Failure{stream::panicked("video", e.what())};
    } catch (...) {
      failure = stream::Failure{stream::panicked("video", "unknown exception")};
    }
    // The subscription goes first, so the source stops feeding a stream that has ended.
    source.reset();
    if (failure) link->end(*failure);
    // What the stream's encoder and pictures took from the heap goes back to the system: freed
    // memory otherwise stays with the process, a stream's worth after every stream.
    malloc_trim(0);
  });
}

}  // namespace vornalith::bridge::video
