// The state of one served viewer session and its dispatcher: `Viewer::handle` takes every WebRTC
// event the session loop does not consume itself, opens the control channel's writer and request
// worker, reads control messages, and hands each request to its executor. Scopes are checked by
// the executors (reply.hpp `allowed`).
//
// Thread-safety: a Viewer belongs to its session task; `handle` and `send` never wait. The worker
// and doctor runs are tasks of their own that end with the viewer.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "base/error.hpp"
#include "client/desktop/context.hpp"
#include "client/session/media.hpp"
#include "client/session/outgoing.hpp"
#include "client/session/video_settings.hpp"
#include "client/session/worker.hpp"
#include "peer/channel_stream.hpp"
#include "peer/session.hpp"
#include "proto/control.hpp"
#include "rt/queue.hpp"
#include "rt/task_set.hpp"

namespace vornalith::client::session {

// Doctor runs in flight per session.
inline constexpr std::size_t kMaxDoctorRuns = 4;
inline constexpr std::chrono::seconds kDoctorTimeLimit{30};
// Nesting allowed in one control message.
inline constexpr std::size_t kMaxControlDepth = 128;
// Incoming data-channel byte streams (SSH connections) open at once on one session.
inline constexpr std::size_t kMaxIncomingStreams = 16;

// How a session task that ended reports: its error, or none.
using TaskResult = std::optional<Error>;

class Viewer {
 public:
  Viewer(boost::asio::any_io_executor executor, std::shared_ptr<desktop::Context> context,
         peer::Session session, std::vector<Scope> scopes);
  Viewer(const Viewer&) = delete;
  Viewer& operator=(const Viewer&) = delete;
  ~Viewer();

  // An error ends the session; `ended` tells of a normal end.
  [[nodiscard]] std::optional<Error> handle(rtc::Event event);

  // Media (media.cpp). Every call with an error result ends the session with that error.
  // Finished media starts, for `started`.
  rt::Receiver<StartResult>& results() { return results_rx_; }
  [[nodiscard]] std::optional<Error> started(StartResult result);
  // When the session is to test the video queue for congestion again.
  const std::optional<std::chrono::steady_clock::time_point>& media_timer() const {
    return media_timer_;
  }
  [[nodiscard]] boost::asio::awaitable<std::optional<Error>> media_timer_fired();
  bool has_video() const { return video_.has_value(); }
  bool has_audio() const { return audio_.has_value(); }
  // The next item of the installed video or audio stream; only while one is installed.
  boost::asio::awaitable<StreamItem> next_video();
  boost::asio::awaitable<StreamItem> next_audio();
  [[nodiscard]] boost::asio::awaitable<std::optional<Error>> video_item(StreamItem item);
  [[nodiscard]] boost::asio::awaitable<std::optional<Error>> audio_item(StreamItem item);
  // The bridge's state changed (a new screen, new encoders, a restarted bridge).
  [[nodiscard]] std::optional<Error> bridge_changed();
  // A bridge run became ready: the streams that the last run's end took are started again.
  [[nodiscard]] std::optional<Error> bridge_ready();
  // Queues a message for the controller; dropped while no control channel is open.
  [[nodiscard]] std::optional<Error> send(Control message);

  // The next finished session task (worker or doctor run).
  rt::Receiver<TaskResult>& finished() { return finished_rx_; }
  bool ended() const { return ended_; }
  const std::vector<Scope>& scopes() const { return scopes_; }
  bool control_open() const { return outgoing_ != nullptr; }

 private:
  std::optional<Error> open_control(rtc::ChannelId channel);
  // An "ssh" channel: served by the SSH server when the session holds the shell scope and has
  // room for another stream; closed otherwise.
  void open_ssh(rtc::ChannelId channel);
  std::optional<Error> control_text(std::string text);
  std::optional<Error> doctor(std::uint64_t id);
  void spawn(boost::asio::awaitable<TaskResult> task);

  // Media (media.cpp): true when the reply waits for the start in flight, false to reply now.
  Result<bool> start_media(bool force, std::optional<std::uint64_t> request);
  Result<bool> stream(std::uint64_t request, bool video, bool audio);
  Result<bool> quality(std::uint64_t request, const Quality& update);
  std::optional<Error> settle(std::uint64_t request, Result<bool> outcome);
  std::optional<Error> reply_ok(std::uint64_t request);
  std::optional<Error> reply_error(std::uint64_t request, const Error& error);
  Result<bool> join_start(std::uint64_t request);
  void congest(bool congested);
  // After a bridge restart took streams or kept them from starting: bridge_ready() once a run is
  // ready, nothing before.
  std::optional<Error> resume();
  std::optional<Error> media_event(rtc::Event& event);
  boost::asio::any_io_executor executor_;
  std::shared_ptr<desktop::Context> context_;
  peer::Session session_;
  std::vector<Scope> scopes_;
  std::optional<InputOwner> owner_;
  std::unique_ptr<Outgoing> outgoing_;
  std::optional<rt::Sender<QueuedRequest>> requests_;
  std::shared_ptr<OwnClose> own_close_ = std::make_shared<OwnClose>();
  std::shared_ptr<std::atomic<std::size_t>> doctors_ =
      std::make_shared<std::atomic<std::size_t>>(0);
  rt::UnboundedSender<TaskResult> finished_tx_;
  rt::Receiver<TaskResult> finished_rx_;
  std::vector<rt::Task<void>> tasks_;
  std::map<rtc::ChannelId, peer::Incoming> incoming_;
  bool ended_ = false;

  // Media state.
  std::optional<std::string> video_track_;
  std::optional<std::string> audio_track_;
  Quality desired_;
  std::optional<Quality> running_;
  bool video_on_ = false;
  bool audio_on_ = false;
  std::optional<Starting> starting_;
  std::uint64_t generation_ = 0;
  std::optional<Media> video_;
  std::optional<Media> audio_;
  std::set<std::string> failed_;
  rt::Sender<StartResult> results_tx_;
  rt::Receiver<StartResult> results_rx_;
  std::uint64_t bandwidth_ = 0;
  std::optional<std::chrono::steady_clock::time_point> media_timer_;
  MediaClock video_clock_;
  MediaClock audio_clock_;
};

}  // namespace vornalith::client::session
