#include "rt/semaphore.hpp"

#include "rt/detail/waiter.hpp"

#include <mutex>
#include <utility>

namespace vornalith::rt {

namespace detail {

class SemaphoreState : public std::enable_shared_from_this<SemaphoreState> {
 public:
  explicit SemaphoreState(std::size_t permits) : available_(permits) {}

  std::mutex mutex;

  // All below under `mutex`.
  void after_cancel(Wakeups& wakeups) { grant(wakeups); }

  void release(std::size_t n, Wakeups& wakeups) {
    available_ += n;
    grant(wakeups);
  }

  std::optional<SemaphorePermit> try_take(std::size_t n) {
    if (!waiters_.empty() || available_ < n) return std::nullopt;
    available_ -= n;
    return SemaphorePermit(shared_from_this(), n);
  }

  void enqueue(std::shared_ptr<Waiter<SemaphorePermit>> w, std::size_t n, Wakeups& wakeups) {
    if (auto permit = try_take(n)) {
      resolve(std::move(w), std::move(*permit), wakeups);
      return;
    }
    w->amount = n;
    waiters_.push_back(std::move(w));
  }

  std::size_t available() const { return available_; }
  std::size_t waiters() const { return waiters_.size(); }

 private:
  // Serves the head of the queue while its whole request fits; nobody overtakes it.
  void grant(Wakeups& wakeups) {
    while (!waiters_.empty() && waiters_.front()->amount <= available_) {
      std::size_t n = waiters_.front()->amount;
      available_ -= n;
      resolve(waiters_.pop_front(), SemaphorePermit(shared_from_this(), n), wakeups);
    }
  }

  std::size_t available_;
  WaitList waiters_;
};

}  // namespace detail

SemaphorePermit::SemaphorePermit(SemaphorePermit&& other) noexcept
    : state_(std::move(other.state_)), count_(std::exchange(other.count_, 0)) {}

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    count_ = std::exchange(other.count_, 0);
  }
  return *this;
}

SemaphorePermit::~SemaphorePermit() {
  release();
}

void SemaphorePermit::forget() {
  state_.reset();
  count_ = 0;
}

void SemaphorePermit::release() {
  if (!state_) return;
  auto state = std::move(state_);
  detail::Wakeups wakeups;
  std::lock_guard lock(state->mutex);
  state->release(std::exchange(count_, 0), wakeups);
}

Semaphore::Semaphore(std::size_t permits)
    : state_(std::make_shared<detail::SemaphoreState>(permits)) {}

boost::asio::awaitable<SemaphorePermit> Semaphore::acquire(std::size_t n) const {
  return detail::suspend<SemaphorePermit>(
      state_, [state = state_.get(), n](auto w, detail::Wakeups& wakeups) {
        state->enqueue(std::move(w), n, wakeups);
      });
}

std::optional<SemaphorePermit> Semaphore::try_acquire(std::size_t n) const {
  std::lock_guard lock(state_->mutex);
  return state_->try_take(n);
}

void Semaphore::add_permits(std::size_t n) const {
  detail::Wakeups wakeups;
  std::lock_guard lock(state_->mutex);
  state_->release(n, wakeups);
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(state_->mutex);
  return state_->available();
}

std::size_t Semaphore::waiters() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiters();
}

}  // namespace vornalith::rt
