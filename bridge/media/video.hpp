// One viewer's video stream: a thread that takes the newest picture from the stream's
// subscription, paces and holds frames (frame rate, congestion, a still screen repeated once a
// second, and at once when the encoder would otherwise keep its last picture), keeps an encoder matched to the picture and to a bit rate that follows the viewer's
// bandwidth, and hands packets to the event channel, dropping rather than blocking and then
// resynchronising on a keyframe.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "bridge/media/stream_link.hpp"
#include "proto/bridge/records.hpp"

namespace vornalith::bridge::video {

// A picture older than this is encoded again (a still screen costs one picture a second).
inline constexpr std::chrono::seconds kRepeatAfter{1};
// A picture that the encoder still holds (SVT-AV1 keeps the latest until the next comes) and that
// no newer one followed within this time is encoded once more, which brings its packet out.
inline constexpr std::chrono::milliseconds kReleaseAfter{50};
// How often an unqueued "cursor" event is tried again.
inline constexpr std::chrono::milliseconds kCursorRetry{8};

// The instant that presentation time 0 stands for, shared by the streams that use one origin: the
// capture instant of the first frame any of them encodes.
class TimeOrigin {
 public:
  // The origin, set to `captured` by the first call.
  stream::Clock::time_point fix(stream::Clock::time_point captured);

 private:
  std::mutex mutex_;
  std::optional<stream::Clock::time_point> origin_;
};

// The process's origin (every stream of one bridge shares it).
TimeOrigin& timestamp();

// A presentation time on the 90 kHz clock: the microseconds from `origin` to `captured` (0 when
// captured before it) × 9 ÷ 100, and at least `last` + 1.
std::int64_t presentation_time(stream::Clock::time_point origin, stream::Clock::time_point captured,
                               std::int64_t last);

struct Options {
  stream::TimeSource* time = &stream::steady_time();
  TimeOrigin* origin = &timestamp();
};

// Runs the stream until the server stops it or the event channel goes (nothing), or an error ends
// it (the failure, for StreamLink::end).
std::optional<stream::Failure> run(const bridge::VideoSettings& settings,
                                   stream::PictureSource& source, stream::StreamLink& link,
                                   const Options& options = {});

// Runs `run` on a detached thread: an error or a panic goes to StreamLink::end.
void spawn(bridge::VideoSettings settings, std::unique_ptr<stream::PictureSource> source,
           std::unique_ptr<stream::StreamLink> link);

}  // namespace vornalith::bridge::video
