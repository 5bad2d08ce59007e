// Periodic ticks and sleeping. Per-operation time limits are rt::with_timeout (select.hpp).
//
//   rt::Interval ticker(executor, kPingPeriod, rt::MissedTicks::kBurst);
//   co_await ticker.tick();   // the first tick completes at once
//
// Thread-safety: an Interval is used by one task at a time.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>

namespace vornalith::rt {

// What an Interval does with ticks that fell due while nobody was waiting.
enum class MissedTicks {
  // Every missed tick fires, at once and one after another, then the schedule goes on as planned.
  kBurst,
  // One tick fires at once; the next comes at the next multiple of the period after the start.
  kSkip,
};

// The schedule of an Interval, apart from any clock, so that it can be reasoned about in plain
// time points.
class TickSchedule {
 public:
  using Clock = std::chrono::steady_clock;

  TickSchedule(Clock::time_point start, Clock::duration period, MissedTicks missed)
      : start_(start), next_(start), period_(period), missed_(missed) {}

  // When the next tick is due.
  Clock::time_point due() const { return next_; }
  // Consumes the due tick, observed at `now` (not before due()), and returns when it was due.
  Clock::time_point take(Clock::time_point now);
  // Starts again at `now`, with the first tick one period later.
  void restart(Clock::time_point now);
  Clock::duration period() const { return period_; }

 private:
  Clock::time_point start_;
  Clock::time_point next_;
  Clock::duration period_;
  MissedTicks missed_;
};

class Interval {
 public:
  using Clock = TickSchedule::Clock;

  Interval(const boost::asio::any_io_executor& executor, Clock::duration period,
           MissedTicks missed = MissedTicks::kBurst);

  // Completes at the next tick and returns the time it was due. Cancelling a tick loses nothing:
  // the same tick is due for the next call.
  boost::asio::awaitable<Clock::time_point> tick();

  // Starts the schedule again with a tick one period from now.
  void reset();

  Clock::duration period() const { return schedule_.period(); }

 private:
  boost::asio::steady_timer timer_;
  TickSchedule schedule_;
};

// Completes after `duration`; cancellable.
boost::asio::awaitable<void> sleep_for(Interval::Clock::duration duration);
// Completes at `deadline` (at once if it has passed); cancellable.
boost::asio::awaitable<void> sleep_until(Interval::Clock::time_point deadline);

}  // namespace vornalith::rt
