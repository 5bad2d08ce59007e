// A counting semaphore, first come first served, with permits returned by RAII.
//
//   rt::Semaphore budget(kWriteBudgetBytes);
//   auto permit = co_await budget.acquire(message.size());   // waits behind earlier acquirers
//   ...                                                       // destroying `permit` returns them
//
// Fairness: acquirers are served strictly in arrival order; a large request at the head makes
// later small ones wait even when enough permits for them are free, and try_acquire() fails while
// anyone waits. A request for more permits than the semaphore will ever hold waits forever.
//
// Cancellation: a cancelled acquire() holds no permits and lets the waiters behind it move up;
// one that was granted before the cancellation reached it completes with its permit, which returns
// its permits when destroyed, wherever it ends up.
//
// Semaphore is a cheap handle: copies share the same permits. Thread-safe.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>

namespace vornalith::rt {

namespace detail {
class SemaphoreState;
}

class SemaphorePermit {
 public:
  SemaphorePermit() = default;
  SemaphorePermit(SemaphorePermit&& other) noexcept;
  SemaphorePermit& operator=(SemaphorePermit&& other) noexcept;
  ~SemaphorePermit();

  std::size_t count() const { return count_; }
  // Keeps the permits out of the semaphore for good.
  void forget();

 private:
  friend class detail::SemaphoreState;
  SemaphorePermit(std::shared_ptr<detail::SemaphoreState> state, std::size_t count)
      : state_(std::move(state)), count_(count) {}
  void release();

  std::shared_ptr<detail::SemaphoreState> state_;
  std::size_t count_ = 0;
};

class Semaphore {
 public:
  explicit Semaphore(std::size_t permits);

  // Waits until `n` permits can be taken, in arrival order.
  boost::asio::awaitable<SemaphorePermit> acquire(std::size_t n = 1) const;
  // Takes `n` permits if they are free and nobody waits.
  std::optional<SemaphorePermit> try_acquire(std::size_t n = 1) const;
  // Adds permits (beyond the initial count) and serves waiters.
  void add_permits(std::size_t n) const;
  std::size_t available() const;
  std::size_t waiters() const;

 private:
  std::shared_ptr<detail::SemaphoreState> state_;
};

}  // namespace vornalith::rt
