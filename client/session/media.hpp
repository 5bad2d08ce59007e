// The media of a viewer session: what one media start brings (`Ready`), the start in flight
// (`Starting`), the installed streams (`Media`) and the start task itself, which picks the video
// encoder and payload type against the viewer's offer and asks the bridge for the streams.
//
// The start task runs beside the session task and meets it only through the results queue, its
// abort handle and the generation number; everything else here belongs to the session task.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "client/bridge/bridge.hpp"
#include "client/desktop/context.hpp"
#include "peer/session.hpp"
#include "proto/session_records.hpp"
#include "rt/queue.hpp"
#include "rt/task_set.hpp"
#include "rt/watch.hpp"
#include "rtc/media.hpp"

namespace vornalith::client::session {

// Requests that may wait for one media start.
inline constexpr std::size_t kMaxStartWaiters = 64;
// Finished starts waiting for the session task.
inline constexpr std::size_t kStartResults = 2;
inline constexpr std::chrono::seconds kMediaStartTimeLimit{30};
// The oldest unsent video packet older than this means the path is congested.
inline constexpr std::chrono::milliseconds kCongestionAge{100};
// While congested, the queue is tested again this often.
inline constexpr std::chrono::milliseconds kCongestionRetest{5};
// The video line's resend cache: packets kept for NACKs, and the age past which none is resent.
inline constexpr std::size_t kVideoResendPackets = 1000;
inline constexpr std::chrono::seconds kVideoResendAge{3};

// An installed stream: the bridge stream (dropping it stops the stream) and the payload type it
// is sent with; video streams name their encoder.
struct Media {
  std::optional<std::string> encoder;
  bridge::Stream stream;
  std::uint8_t pt = 0;
};

struct VideoReady {
  Media media;
  Status status;
};

// What a media start brings: the quality it worked with, and for each kind it was asked to start
// the stream or why there is none. `bridge_gone`: a stream failed because no bridge run could take
// it (a restart); the next run is to bring it.
struct Ready {
  Quality quality;
  std::optional<Result<VideoReady>> video;
  std::optional<Result<Media>> audio;
  std::set<std::string> failed;
  bool bridge_gone = false;
};

using StartResult = std::pair<std::uint64_t, Result<Ready>>;

struct Starting {
  std::vector<std::uint64_t> requests;
  // Set true once the start has settled; dropped unset when a later start carries its requests.
  std::unique_ptr<rt::WatchSender<bool>> settled;
  rt::Task<void> task;
  std::uint64_t generation = 0;
  bool video = false;
  bool audio = false;
};

// One item of a stream with the id of the stream it came from.
using StreamItem = std::pair<std::uint64_t, std::variant<bridge::Packet, bridge::StreamError>>;

struct StartJob {
  std::optional<std::string> video_track;
  std::optional<std::string> audio_track;
  Quality quality;
  std::set<std::string> failed;
  std::shared_ptr<desktop::Context> context;
  peer::Session session;
  rt::Sender<StartResult> results;
  std::uint64_t generation = 0;
  // Set by the setup when a stream failed for want of a bridge run.
  bool bridge_gone = false;
};

// Sets up what the job asks for within kMediaStartTimeLimit and queues the outcome.
boost::asio::awaitable<void> run_start(StartJob job);

// The order in which H.264 payload types are preferred: none without a profile, then High
// (profile_idc 100), then the rest; the first of `params` with the codec by that order, if any.
std::optional<rtc::PayloadParams> preferred_payload(const std::vector<rtc::PayloadParams>& params,
                                                    rtc::Codec codec);

}  // namespace vornalith::client::session
