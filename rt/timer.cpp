#include "rt/timer.hpp"

#include "rt/detail/waiter.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <memory>
#include <mutex>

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

namespace {

// One sleep: a timer whose expiry resolves the sleeper's waiter. The sleep is a wait of the kit
// (detail/waiter.hpp) rather than the timer's own operation so that a Select can abandon it.
struct Sleep {
  Sleep(const boost::asio::any_io_executor& executor, Interval::Clock::time_point deadline)
      : timer(executor, deadline) {}
  void after_cancel(detail::Wakeups&) {}

  std::mutex mutex;
  bool expired = false;
  detail::WaitList waiters;
  // Destroyed with the sleep, which cancels its wait: the expiry handler then finds no sleep.
  boost::asio::steady_timer timer;
};

}  // namespace

boost::asio::awaitable<void> sleep_until(Interval::Clock::time_point deadline) {
  auto sleep = std::make_shared<Sleep>(co_await boost::asio::this_coro::executor, deadline);
  sleep->timer.async_wait([weak = std::weak_ptr<Sleep>(sleep)](const boost::system::error_code&) {
    auto s = weak.lock();
    if (!s) return;
    detail::Wakeups wakeups;
    std::lock_guard lock(s->mutex);
    s->expired = true;
    if (!s->waiters.empty()) detail::resolve(s->waiters.pop_front(), true, wakeups);
  });
  co_await detail::suspend<bool>(sleep, [s = sleep.get()](auto w, detail::Wakeups& wakeups) {
    if (s->expired) {
      detail::resolve(std::move(w), true, wakeups);
    } else {
      s->waiters.push_back(std::move(w));
    }
  });
}

boost::asio::awaitable<void> sleep_for(Interval::Clock::duration duration) {
  return sleep_until(Interval::Clock::now() + duration);
}

}  // namespace vornalith::rt
