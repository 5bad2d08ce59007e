// The running flag of one capture thread, and the owned handle that clears it.
//
// A capture start returns a `Stop`; releasing it asks the thread to end, which it does at its next
// check (each back end states how often it checks). The thread itself is detached: it owns
// everything it uses, so the caller never waits for it. `Running` is the thread's side: it reads
// the flag, sleeps in a way that a release interrupts, and reports when the thread is done (which
// tests wait for).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "base/error.hpp"

namespace vornalith::capture {

namespace detail {
struct StopState {
  std::atomic<bool> running{true};
  std::mutex mutex;
  std::condition_variable changed;
  bool finished = false;
};
}  // namespace detail

// The capture thread's view of its flag.
class Running {
 public:
  explicit Running(std::shared_ptr<detail::StopState> s) : s_(std::move(s)) {}
  Running(Running&&) noexcept = default;
  Running& operator=(Running&&) noexcept = default;
  // Marks the thread done.
  ~Running();

  bool running() const { return s_->running.load(std::memory_order_acquire); }
  // Sleeps until `deadline` or until the flag is cleared; returns whether it is still set.
  bool sleep_until(std::chrono::steady_clock::time_point deadline) const;
  bool sleep_for(std::chrono::steady_clock::duration d) const {
    return sleep_until(std::chrono::steady_clock::now() + d);
  }
  // The flag itself, for loops that poll it from callbacks.
  const std::atomic<bool>& flag() const { return s_->running; }

 private:
  std::shared_ptr<detail::StopState> s_;
};

class Stop {
 public:
  Stop() = default;
  explicit Stop(std::shared_ptr<detail::StopState> s) : s_(std::move(s)) {}
  Stop(Stop&&) noexcept = default;
  Stop& operator=(Stop&& o) noexcept {
    release();
    s_ = std::move(o.s_);
    return *this;
  }
  Stop(const Stop&) = delete;
  Stop& operator=(const Stop&) = delete;
  ~Stop() { release(); }

  // Clears the flag; the thread ends at its next check.
  void release();
  // Whether the thread has ended, waiting up to `timeout` for it.
  bool wait_finished(std::chrono::steady_clock::duration timeout) const;
  explicit operator bool() const { return s_ != nullptr; }

 private:
  std::shared_ptr<detail::StopState> s_;
};

// A new flag pair: the handle for the caller and the thread's side.
std::pair<Stop, Running> stop_pair();

// Starts a detached thread running `body` (which may be move-only); fails with "failed to spawn
// thread", releasing `body` and whatever it holds.
template <class F>
std::optional<Error> spawn_detached(F body) {
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error&) {
    return Error("failed to spawn thread");
  }
  return std::nullopt;
}

// Starts the capture thread: a fresh flag pair, `body` on a detached thread with its side.
template <class F>
Result<Stop> spawn_capture(F body) {
  auto [stop, running] = stop_pair();
  auto err = spawn_detached([body = std::move(body), running = std::move(running)]() mutable {
    body(std::move(running));
  });
  if (err) return *err;
  return std::move(stop);
}

}  // namespace vornalith::capture
