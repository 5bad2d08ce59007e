#include "rt/timer.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace vornalith::rt {

TickSchedule::Clock::time_point TickSchedule::take(Clock::time_point now) {
  auto due = next_;
  next_ += period_;
  if (missed_ == MissedTicks::kSkip && next_ <= now) {
    next_ = start_ + ((now - start_) / period_ + 1) * period_;
  }
  return due;
}

void TickSchedule::restart(Clock::time_point now) {
  start_ = now;
  next_ = now + period_;
}

Interval::Interval(const boost::asio::any_io_executor& executor, Clock::duration period,
                   MissedTicks missed)
    : timer_(executor), schedule_(Clock::now(), period, missed) {}

boost::asio::awaitable<Interval::Clock::time_point> Interval::tick() {
  auto now = Clock::now();
  if (schedule_.due() > now) {
    timer_.expires_at(schedule_.due());
    co_await timer_.async_wait(boost::asio::use_awaitable);
    now = std::max(Clock::now(), schedule_.due());
  }
  co_return schedule_.take(now);
}

void Interval::reset() {
  schedule_.restart(Clock::now());
}

boost::asio::awaitable<void> sleep_until(Interval::Clock::time_point deadline) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

boost::asio::awaitable<void> sleep_for(Interval::Clock::duration duration) {
  return sleep_until(Interval::Clock::now() + duration);
}

}  // namespace vornalith::rt
