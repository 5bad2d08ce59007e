// One WebRTC peer connection run by its own task.
//
// `Session::start` binds the session's networking (net.hpp) and spawns `drive`, the task that alone
// owns the engine, the `Net` and the `Outbox` (outbox.hpp). Handles reach the engine only through
// the bounded command queue; everything the engine reports leaves through the bounded event queue,
// with a backlog of at most kMaxBacklog events behind it. The session ends when a handle closes it
// or every handle is dropped, when the owner drops the event receiver, when the engine fails or
// stops being alive, or when the backlog would grow past kMaxBacklog; the owner sees the end as
// the end of the event queue.
//
//   auto started = co_await Session::start(std::move(engine), servers, false);
//   auto& [session, events] = started.value();
//   auto offer = co_await session.call([](rtc::Engine& e) { e.create_channel("ssh");
//                                                           return e.create_offer(); });
//   while (auto event = co_await events.recv()) { ... }
//
// Thread-safety: handles are cheap copies and may be used from any task and thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "peer/outbox.hpp"
#include "proto/records.hpp"
#include "rt/oneshot.hpp"
#include "rt/queue.hpp"
#include "rt/semaphore.hpp"
#include "rt/watch.hpp"
#include "rtc/engine.hpp"

namespace vornalith::peer {

inline constexpr std::size_t kCommandCapacity = 128;
inline constexpr std::size_t kEventCapacity = 128;
// Events that may wait behind a full event queue; one more ends the session.
inline constexpr std::size_t kMaxBacklog = 1024;
// The engine's limit on bytes buffered for sending across all data channels together.
inline constexpr std::size_t kChannelSendLimit = 1'048'576;

struct Event {
  // A server-reflexive or relayed local candidate the engine accepted, as SDP attribute text.
  struct Candidate {
    std::string sdp;
  };
  // One event of the engine, unchanged.
  struct Engine {
    rtc::Event event;
  };
  std::variant<Candidate, Engine> value;
};

// A fresh engine configured for a session: AV1, H.265, H.264 and Opus, bandwidth estimation
// starting at `initial_bitrate`, and the shared data-channel send limit.
std::unique_ptr<rtc::Engine> rtc_engine(std::uint64_t initial_bitrate);

// `Session::call` when the session has ended before answering.
class SessionEnded : public std::runtime_error {
 public:
  SessionEnded() : std::runtime_error("session ended") {}
};

struct Started;

class Session {
 public:
  // Binds the networking and spawns the drive task on the caller's executor.
  static boost::asio::awaitable<Result<Started>> start(std::unique_ptr<rtc::Engine> engine,
                                                       std::vector<IceServer> ice_servers,
                                                       bool relay_only);

  // Sets the closed flag; the drive task and pending writers see it. Never fails.
  void close() const;
  // Completes once the closed flag is set.
  boost::asio::awaitable<void> closed() const;

  // Queues `procedure` to run on the engine without waiting. False, closing the session, when the
  // command queue is full or no longer read.
  template <class F>
  bool run(F procedure) const {
    return run_procedure(Procedure(std::move(procedure)));
  }

  // Runs `procedure` on the engine inside the drive task and returns its value; throws
  // SessionEnded ("session ended") when the session ends first.
  template <class F>
  auto call(F procedure) const
      -> boost::asio::awaitable<decltype(procedure(std::declval<rtc::Engine&>()))> {
    using T = decltype(procedure(std::declval<rtc::Engine&>()));
    using Reply = std::conditional_t<std::is_void_v<T>, bool, T>;
    // No structured bindings or braced temporaries across co_await here: GCC 12 miscompiles
    // some of them in coroutines.
    auto channel = rt::oneshot<Reply>();
    auto answer = std::move(channel.second);
    Procedure wrapped([procedure = std::move(procedure),
                       reply = std::move(channel.first)](rtc::Engine& engine) mutable {
      if constexpr (std::is_void_v<T>) {
        procedure(engine);
        (void)std::move(reply).send(true);
      } else {
        (void)std::move(reply).send(procedure(engine));
      }
    });
    Command command{Command::Run{std::move(wrapped)}};
    bool sent = co_await send_command(std::move(command));
    if (!sent) throw SessionEnded();
    auto value = co_await answer.recv();
    if (!value) throw SessionEnded();
    if constexpr (!std::is_void_v<T>) co_return std::move(*value);
  }

  // Writes one data-channel message; success once the engine has accepted it.
  boost::asio::awaitable<WriteOutcome> write(rtc::ChannelId channel, std::vector<std::uint8_t> data,
                                             bool binary) const;

  // Queues the channel's close (after its queued messages) without waiting; closes the session
  // when it cannot.
  void close_channel(rtc::ChannelId channel) const;

  // Adds a remote candidate from its attribute text ("a=" prefixes removed); text that does not
  // parse is ignored. Closes the session when the command cannot be queued.
  void add_remote_candidate(std::string_view line) const;

  // Free write-budget bytes now (for diagnostics and tests).
  std::size_t budget_available() const { return budget_.available(); }

 private:
  Session(rt::Sender<Command> commands, rt::Semaphore budget, rt::WatchSender<bool> closed)
      : commands_(std::move(commands)), budget_(std::move(budget)), closed_(std::move(closed)) {}

  bool run_procedure(Procedure procedure) const;
  boost::asio::awaitable<bool> send_command(Command command) const;
  bool try_command(Command command) const;

  rt::Sender<Command> commands_;
  rt::Semaphore budget_;
  rt::WatchSender<bool> closed_;
};

struct Started {
  Session session;
  rt::Receiver<Event> events;
};

}  // namespace vornalith::peer
