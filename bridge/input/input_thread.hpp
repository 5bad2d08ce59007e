// The input thread: the one thread that injects pointer, keyboard and text input, keeps the held
// inputs and lets go of an owner's inputs only after every input job accepted before the release
// request is done.
//
// The bridge server feeds jobs into the queue that `spawn` returns and tells the thread about
// releases and shutdown through the shared `Teardown`; the thread answers on the bridge's event
// channel ("completed" per input job, "released" per release) and on the reply channels of check
// and barrier jobs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "bridge/input/channel.hpp"
#include "bridge/input/injector.hpp"
#include "proto/bridge/event.hpp"
#include "proto/bridge/records.hpp"
#include "proto/doctor.hpp"
#include "proto/input.hpp"

namespace vornalith::bridge::input {

inline constexpr std::size_t kJobCapacity = 64;

// The message of the input job that the server could not queue.
inline constexpr std::string_view kQueueFull = "input queue is full";

namespace job {

// Inject `events` for `owner`; `screen` is the geometry the requester last saw (none: no check).
struct Input {
  std::uint64_t id = 0;
  std::uint64_t owner = 0;
  std::vector<vornalith::Input> events;
  std::optional<Screen> screen;
};

// Only wakes the thread up to look at due releases and at a shutdown request.
struct Release {};

struct Check {
  ThreadSender<vornalith::Check> reply;
};

// Answered once every job queued before it is done.
struct Barrier {
  ThreadSender<std::monostate> reply;
};

}  // namespace job

using Job = std::variant<job::Input, job::Release, job::Check, job::Barrier>;

// A one-shot signal: the input thread has released everything and ended.
using ShutdownSignal = ThreadSender<std::monostate>;

// Shared by the server's request loop and the input thread; each call holds the lock only for its
// own few steps. Thread-safe.
class Teardown {
 public:
  // The server queued one more input job.
  void accepted();
  // Release `owner` once the input jobs accepted so far are done.
  void release(std::uint64_t owner);
  // Release everything and end the input thread, then fire `signal`.
  void shut_down(ShutdownSignal signal);

  struct Due {
    std::vector<std::uint64_t> owners;
    std::optional<ShutdownSignal> shutdown;
  };
  // Takes the releases whose input jobs are all done (`done` of them), in request order, and the
  // shutdown request.
  Due due(std::uint64_t done);

 private:
  std::mutex mutex_;
  std::uint64_t accepted_ = 0;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> releases_;
  std::optional<ShutdownSignal> shutdown_;
};

// Blocking send of one event on the bridge's event channel (with an empty payload); an event the
// closed channel refuses is dropped.
using EventSink = std::function<void(Event)>;

// Starts the input thread (detached) and returns its job queue of kJobCapacity. A thread that
// cannot be started ends the process with "failed to spawn thread".
ThreadSender<Job> spawn(EventSink events, std::shared_ptr<Teardown> teardown, Platform platform);

// The server's answer to an input job that it could not queue.
event::Completed refused(const job::Input& job);

}  // namespace vornalith::bridge::input
