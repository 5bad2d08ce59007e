// A source of monotonic time that code with deadlines can be given, so that its tests can drive
// time by hand instead of waiting for it.
//
//   const rt::Clock& clock = rt::steady_clock();   // the real one
//   co_await clock.sleep_until(clock.now() + 10s);
//
//   rt::ManualClock manual;                         // in a test
//   manual.advance(10s);                            // wakes every sleeper now due
//   manual.pending();                               // sleepers still waiting
//
// Both clocks count in std::chrono::steady_clock's time points, so deadlines made from either
// compare with each other and with the rest of the runtime.
//
// Thread-safety: every member may be called from any thread; sleep_until is cancellable.
#pragma once

#include <chrono>
#include <cstddef>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>

#include <boost/asio/awaitable.hpp>

#include "rt/timer.hpp"
#include "rt/watch.hpp"

namespace vornalith::rt {

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  // Completes at `deadline` (at once if it has passed).
  virtual boost::asio::awaitable<void> sleep_until(TimePoint deadline) const = 0;
};

class SteadyClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  boost::asio::awaitable<void> sleep_until(TimePoint deadline) const override {
    return rt::sleep_until(deadline);
  }
};

// The process's real clock.
inline const Clock& steady_clock() {
  static const SteadyClock clock;
  return clock;
}

// Time that moves only when advance() or set() is called. It starts at an arbitrary point well
// after the steady clock's epoch, so that deadlines a little before "now" still exist.
class ManualClock final : public Clock {
 public:
  ManualClock() : ManualClock(TimePoint(std::chrono::hours(1))) {}
  explicit ManualClock(TimePoint start)
      : time_(watch(start).first), sleeping_(std::make_shared<Sleeping>()) {}

  TimePoint now() const override { return time_.borrow(); }

  boost::asio::awaitable<void> sleep_until(TimePoint deadline) const override {
    auto seen = time_.subscribe();
    Registered registered(sleeping_, deadline);
    while (seen.borrow_and_update() < deadline) {
      // The clock itself holds the one sender, so this only ends with the clock.
      if (!co_await seen.changed()) co_return;
    }
  }

  void advance(Duration by) const { time_.send(time_.borrow() + by); }
  // Time never goes back: an earlier point is ignored.
  void set(TimePoint to) const {
    if (to > time_.borrow()) time_.send(to);
  }

  // How many sleep_until calls wait for a point still ahead, so that a test can move time only
  // once the code under test has gone to sleep. A sleeper whose point has come stops counting at
  // once, before it has even woken.
  std::size_t pending() const {
    const TimePoint at = now();
    std::lock_guard lock(sleeping_->mutex);
    return static_cast<std::size_t>(
        std::distance(sleeping_->points.upper_bound(at), sleeping_->points.end()));
  }

 private:
  struct Sleeping {
    std::mutex mutex;
    std::multiset<TimePoint> points;
  };
  // One sleeper's entry, removed when it wakes or is cancelled.
  class Registered {
   public:
    Registered(std::shared_ptr<Sleeping> sleeping, TimePoint point)
        : sleeping_(std::move(sleeping)) {
      std::lock_guard lock(sleeping_->mutex);
      entry_ = sleeping_->points.insert(point);
    }
    ~Registered() {
      std::lock_guard lock(sleeping_->mutex);
      sleeping_->points.erase(entry_);
    }
    Registered(const Registered&) = delete;
    Registered& operator=(const Registered&) = delete;

   private:
    std::shared_ptr<Sleeping> sleeping_;
    std::multiset<TimePoint>::iterator entry_;
  };

  WatchSender<TimePoint> time_;
  std::shared_ptr<Sleeping> sleeping_;
};

}  // namespace vornalith::rt
