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
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "client-log/error.hpp"
#include "client/desktop/context.hpp"
#include "client/session/outgoing.hpp"
#include "client/session/worker.hpp"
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
  // Queues a message for the controller; dropped while no control channel is open.
  [[nodiscard]] std::optional<Error> send(Control message);

  // The next finished session task (worker or doctor run).
  rt::Receiver<TaskResult>& finished() { return finished_rx_; }
  bool ended() const { return ended_; }
  const std::vector<Scope>& scopes() const { return scopes_; }
  bool control_open() const { return outgoing_ != nullptr; }

 private:
  std::optional<Error> open_control(rtc::ChannelId channel);
  std::optional<Error> control_text(std::string text);
  std::optional<Error> doctor(std::uint64_t id);
  void spawn(boost::asio::awaitable<TaskResult> task);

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
  bool ended_ = false;
};

}  // namespace vornalith::client::session
