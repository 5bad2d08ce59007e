#include "rt/notify.hpp"

#include "rt/detail/waiter.hpp"

#include <mutex>

namespace vornalith::rt {

namespace detail {

class NotifyState {
 public:
  std::mutex mutex;
  void after_cancel(Wakeups&) {}

  // Under `mutex`.
  bool permit = false;
  WaitList waiters;
};

}  // namespace detail

Notify::Notify() : state_(std::make_shared<detail::NotifyState>()) {}

void Notify::notify_one() const {
  detail::Wakeups wakeups;
  std::lock_guard lock(state_->mutex);
  if (state_->waiters.empty()) {
    state_->permit = true;
  } else {
    detail::resolve(state_->waiters.pop_front(), true, wakeups);
  }
}

void Notify::notify_waiters() const {
  detail::Wakeups wakeups;
  std::lock_guard lock(state_->mutex);
  while (!state_->waiters.empty())
    detail::resolve(state_->waiters.pop_front(), true, wakeups);
}

boost::asio::awaitable<void> Notify::notified() const {
  co_await detail::suspend<bool>(state_, [state = state_.get()](auto w, detail::Wakeups& wakeups) {
    if (state->permit) {
      state->permit = false;
      detail::resolve(std::move(w), true, wakeups);
    } else {
      state->waiters.push_back(std::move(w));
    }
  });
}

}  // namespace vornalith::rt
