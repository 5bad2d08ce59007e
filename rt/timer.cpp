#include "rt/timer.hpp"

#include "rt/detail/waiter.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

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

using Clock = Interval::Clock;

class SleepTimers;

// One sleep. The expiry resolves the sleeper's waiter: the sleep is a wait of the kit
// (detail/waiter.hpp) rather than a timer's own operation, so that a Select can abandon it.
struct Sleep {
  void after_cancel(detail::Wakeups&) {}

  std::mutex mutex;
  bool expired = false;
  detail::WaitList waiters;
  // The shared timer that expires it, when it has one (see SleepTimers).
  std::shared_ptr<SleepTimers> timers;
  // Its place among the timers' sleeps, while it is there; guarded by the timers' mutex.
  std::optional<std::multimap<Clock::time_point, Sleep*>::iterator> entry;
  // Without shared timers: a timer of its own, whose expiry handler finds no sleep once it is gone.
  std::optional<boost::asio::steady_timer> own_timer;

  ~Sleep();

  // Under `mutex` (or before the sleep is shared).
  void expire(detail::Wakeups& wakeups) {
    expired = true;
    if (!waiters.empty()) detail::resolve(waiters.pop_front(), true, wakeups);
  }
};

// The sleeps of one io_context share one timer, set for the earliest of them. A sleep costs an
// entry in an ordered map: the timer is set again only for a sleep earlier than the one it is
// set for, and a sleep that ends early (a request's time limit that its answer beat, the losing
// branch of a select) leaves the timer as it is, so most sleeps touch no timer and make no
// system call. A timer that goes off for a sleep that has gone meanwhile is set for the next one.
class SleepTimers : public std::enable_shared_from_this<SleepTimers> {
 public:
  explicit SleepTimers(boost::asio::io_context& context) { timer_.emplace(context.get_executor()); }

  void add(Sleep& sleep, Clock::time_point deadline) {
    std::lock_guard lock(mutex_);
    sleep.entry = sleeps_.emplace(deadline, &sleep);
    if (!timer_ || deadline >= armed_) return;
    arm(deadline);
  }

  void remove(Sleep& sleep) {
    std::lock_guard lock(mutex_);
    if (!sleep.entry) return;
    sleeps_.erase(*sleep.entry);
    sleep.entry.reset();
  }

  // The timer goes with its context; sleeps left after that never expire.
  void shut_down() {
    std::lock_guard lock(mutex_);
    shut_down_.store(true, std::memory_order_release);
    timer_.reset();
  }

  bool is_shut_down() const { return shut_down_.load(std::memory_order_acquire); }

 private:
  void expire_due() {
    detail::Wakeups wakeups;
    std::lock_guard lock(mutex_);
    armed_ = Clock::time_point::max();
    if (!timer_) return;
    const auto now = Clock::now();
    // A sleep being destroyed waits for this lock before it leaves the map, so every sleep
    // found here is whole.
    while (!sleeps_.empty() && sleeps_.begin()->first <= now) {
      Sleep* sleep = sleeps_.begin()->second;
      sleeps_.erase(sleeps_.begin());
      sleep->entry.reset();
      std::lock_guard sleep_lock(sleep->mutex);
      sleep->expire(wakeups);
    }
    if (!sleeps_.empty()) arm(sleeps_.begin()->first);
  }

  // Under `mutex_`. Setting the expiry cancels a pending wait, whose handler then sees
  // operation_aborted and leaves things to the new one. The wait is not counted as work of the
  // context: a sleeper's own wait keeps the context running, and a timer still set for a sleep
  // that has gone must not (io_context::run returns once its tasks are done, as it would
  // with a timer per sleep cancelled at the sleep's end). The handler gives the count back
  // before the scheduler takes it for the completed wait.
  void arm(Clock::time_point deadline) {
    armed_ = deadline;
    timer_->expires_at(deadline);
    auto executor = timer_->get_executor();
    timer_->async_wait([weak = weak_from_this(), executor](const boost::system::error_code& ec) {
      executor.on_work_started();
      if (ec == boost::asio::error::operation_aborted) return;
      if (auto timers = weak.lock()) timers->expire_due();
    });
    executor.on_work_finished();
  }

  // Lock order: this mutex, then a sleep's.
  std::mutex mutex_;
  std::multimap<Clock::time_point, Sleep*> sleeps_;
  Clock::time_point armed_ = Clock::time_point::max();
  std::atomic<bool> shut_down_{false};
  std::optional<boost::asio::basic_waitable_timer<Clock, boost::asio::wait_traits<Clock>,
                                                 boost::asio::io_context::executor_type>>
      timer_;
};

Sleep::~Sleep() {
  if (timers) timers->remove(*this);
}

// The context's SleepTimers; shut down before the context's own services, so that its timer goes
// while the reactor it belongs to is still there.
class SleepService : public boost::asio::execution_context::service {
 public:
  using key_type = SleepService;
  static boost::asio::execution_context::id id;

  explicit SleepService(boost::asio::execution_context& context)
      : boost::asio::execution_context::service(context),
        timers_(std::make_shared<SleepTimers>(static_cast<boost::asio::io_context&>(context))) {}

  const std::shared_ptr<SleepTimers>& timers() const { return timers_; }

 private:
  void shutdown() override { timers_->shut_down(); }

  std::shared_ptr<SleepTimers> timers_;
};

boost::asio::execution_context::id SleepService::id;

// The io_context that runs `executor`, looked for through strands; none for other contexts.
boost::asio::io_context* io_context_of(const boost::asio::any_io_executor& executor) {
  using Plain = boost::asio::io_context::executor_type;
  using Tracked = decltype(boost::asio::prefer(std::declval<Plain>(),
                                               boost::asio::execution::outstanding_work.tracked));
  if (const auto* plain = executor.target<Plain>()) return &plain->context();
  if (const auto* tracked = executor.target<Tracked>()) return &tracked->context();
  if (const auto* strand = executor.target<boost::asio::strand<boost::asio::any_io_executor>>()) {
    return io_context_of(strand->get_inner_executor());
  }
  if (const auto* strand = executor.target<boost::asio::strand<Plain>>()) {
    return &strand->get_inner_executor().context();
  }
  return nullptr;
}

// The shared timers of the io_context that `executor` belongs to; none for other contexts. Like
// the waiter registry, each thread remembers its last answer.
std::shared_ptr<SleepTimers> shared_timers(const boost::asio::any_io_executor& executor) {
  auto& context = boost::asio::query(executor, boost::asio::execution::context);
  thread_local boost::asio::execution_context* cached_context = nullptr;
  thread_local std::weak_ptr<SleepTimers> cached;
  if (cached_context == &context) {
    // A context destroyed and another built at the same address: the old one's timers are shut.
    if (auto timers = cached.lock(); timers && !timers->is_shut_down()) return timers;
  }
  auto* io = io_context_of(executor);
  if (io == nullptr || static_cast<boost::asio::execution_context*>(io) != &context) return nullptr;
  auto timers = boost::asio::use_service<SleepService>(*io).timers();
  cached_context = &context;
  cached = timers;
  return timers;
}

}  // namespace

boost::asio::awaitable<void> sleep_until(Interval::Clock::time_point deadline) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto sleep = std::make_shared<Sleep>();
  if (deadline <= Clock::now()) {
    sleep->expired = true;
  } else if (auto timers = shared_timers(executor)) {
    sleep->timers = std::move(timers);
    sleep->timers->add(*sleep, deadline);
  } else {
    sleep->own_timer.emplace(executor, deadline);
    sleep->own_timer->async_wait(
        [weak = std::weak_ptr<Sleep>(sleep)](const boost::system::error_code&) {
          auto s = weak.lock();
          if (!s) return;
          detail::Wakeups wakeups;
          std::lock_guard lock(s->mutex);
          s->expire(wakeups);
        });
  }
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
