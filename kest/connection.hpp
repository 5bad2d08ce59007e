// One session of the agent to one desktop: its set-up (`open`, `connect`), control requests and
// their replies (`request`, `flush`), further data channels (`open_channel`), the desktop's latest
// status, the active recording, and the orderly end (`shutdown`).
//
// The session's background task (`pump`) owns the event receiver and the signalling link once
// the set-up has handed them over; it feeds the "control" channel to `handle_control`, answers
// candidates both ways, passes received media to the recording and ends the session. `request`
// and the pump meet only in `Shared`, under its one mutex, which is never held across a wait.
//
// Thread-safety: `request`, `flush`, `open_channel` and `status` may run at once from several
// tasks; `open`, `shutdown` and the recording calls by the owner.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "kest/config.hpp"
#include "kest/desktop_source.hpp"
#include "kest/recorder.hpp"
#include "peer/channel_stream.hpp"
#include "peer/session.hpp"
#include "peer/signaling.hpp"
#include "proto/control.hpp"
#include "proto/records.hpp"
#include "rt/notify.hpp"
#include "rt/oneshot.hpp"
#include "rt/queue.hpp"
#include "rt/task_set.hpp"

namespace vornalith::kest {

// The whole set-up, from the desktop lookup to the open control channel.
inline constexpr std::chrono::seconds kSetupTimeLimit{20};
// Remote candidates and engine events kept before the desktop's answer.
inline constexpr std::size_t kMaxEarlyCandidates = 64;
inline constexpr std::size_t kMaxSetupEvents = 128;
inline constexpr std::uint64_t kInitialBitrate = 4'000'000;
// How long one request waits for its reply.
inline constexpr std::chrono::seconds kRequestTimeLimit{60};
// The largest payload a reply may announce.
inline constexpr std::uint64_t kMaxReplyBytes = 33'554'432;
// The first bytes of a request's buffer.
inline constexpr std::size_t kRequestBufferSize = 128;
// How long ICE may stay disconnected before the session ends.
inline constexpr std::chrono::seconds kDisconnectLimit{10};
// How long shutdown waits for the desktop to close the session.
inline constexpr std::chrono::seconds kShutdownTimeLimit{3};
// The least time between two keyframe requests of a recording.
inline constexpr std::chrono::seconds kKeyframeRequestPeriod{1};

// What a successful request yields.
struct Reply {
  std::optional<bridge::Capture> capture;
  std::vector<std::uint8_t> bytes;
};

// A request's failure: the desktop's own refusal (`remote`) or anything else.
struct RequestError {
  Error error;
  bool remote = false;
};

// The outcome a pending request's waiter receives: the reply or the desktop's error text.
using Outcome = std::variant<Reply, std::string>;

struct Pending {
  explicit Pending(rt::OneshotSender<Outcome> w) : waiter(std::move(w)) {}
  std::vector<std::uint8_t> payload;
  // Set once the reply text arrived with ok true and a payload to follow.
  std::optional<std::uint64_t> expected;
  std::optional<bridge::Capture> capture;
  rt::OneshotSender<Outcome> waiter;
};

// The state a connection shares with its pump and its requests, under `mutex`.
struct Shared {
  std::mutex mutex;
  std::optional<Status> status;
  std::optional<Recording> recording;
  std::optional<std::string> closed;
  std::map<std::uint64_t, Pending> pending;
  std::map<rtc::ChannelId, peer::Incoming> incoming;
  std::map<rtc::ChannelId, rt::OneshotSender<bool>> open_waiters;
  rt::Notify closed_notification;
  // The last keyframe request of this session's recordings.
  std::optional<std::chrono::steady_clock::time_point> last_keyframe_request;
};

// Feeds one message of the control channel to the reply reader. Parse errors are reported on
// standard error as "control: <error>".
void handle_control(bool binary, std::span<const std::uint8_t> bytes, Shared& shared);

// The desktop whose id is `target`, else the one desktop named `target`.
Result<Desktop> select_desktop(std::vector<Desktop> desktops, const std::string& target);

// 24 lower-case hexadecimal digits from 12 random bytes.
std::string session_id();

class Connection {
 public:
  // The set-up under kSetupTimeLimit; its expiry names the stage it reached.
  static boost::asio::awaitable<Result<std::unique_ptr<Connection>>> open(const Source& source,
                                                                          std::string target,
                                                                          bool relay);
  // The set-up itself; `stage` names the step under way.
  static boost::asio::awaitable<Result<std::unique_ptr<Connection>>> connect(
      const Source& source, std::string target, bool relay, std::shared_ptr<std::string> stage);

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // Closes the session and stops the pump.
  ~Connection();

  // Sends one control request and waits up to kRequestTimeLimit for its reply and payload.
  boost::asio::awaitable<std::variant<Reply, RequestError>> request(Action action);
  // One "ping" request.
  boost::asio::awaitable<std::optional<Error>> flush();
  // Opens a further data channel as a byte stream.
  boost::asio::awaitable<Result<std::unique_ptr<peer::ChannelStream>>> open_channel(
      std::string label);
  // Asks the desktop to close the session, waits up to kShutdownTimeLimit for its end, then
  // closes it locally. Never fails.
  boost::asio::awaitable<void> shutdown();

  // The desktop's latest status; never waits.
  std::optional<Status> status() const;
  // Makes `recorder` the active recording; one already active is replaced (and its file left
  // unfinished).
  void start_recording(Recorder recorder);
  std::optional<Recording> stop_recording();

  const std::string& id() const { return session_id_; }
  const Desktop& desktop() const { return desktop_; }
  const peer::Session& session() const { return session_; }
  const std::shared_ptr<Shared>& shared() const { return shared_; }
  // The configuration path of the local service this session reached, if it went that way.
  const std::optional<std::filesystem::path>& local_config() const { return local_config_; }
  void set_local_config(std::filesystem::path path) { local_config_ = std::move(path); }

  Connection(std::string session_id, Desktop desktop, peer::Session session,
             std::shared_ptr<Shared> shared, rt::Task<void> pump, rtc::ChannelId control);

 private:
  std::string session_id_;
  Desktop desktop_;
  peer::Session session_;
  std::shared_ptr<Shared> shared_;
  rt::Task<void> pump_;
  rtc::ChannelId control_;
  std::atomic<std::uint64_t> next_id_{1};
  std::optional<std::filesystem::path> local_config_;
};

// The pump's inputs, handed over by the set-up.
struct PumpInputs {
  std::string session_id;
  peer::Session session;
  std::shared_ptr<Shared> shared;
  rt::Receiver<peer::Event> events;
  peer::Signaling signaling;
  std::deque<peer::Event> setup_events;
  rtc::ChannelId control = 0;
};

// The session's background task.
boost::asio::awaitable<void> pump(PumpInputs inputs);

// Hands one received media packet to the active recording, if any, and asks `session` for a
// keyframe on a video packet's line when the recording wants one (at most once per
// kKeyframeRequestPeriod).
void on_media(Shared& shared, const peer::Session& session, MediaPacket packet,
              std::chrono::steady_clock::time_point now);

}  // namespace vornalith::kest
