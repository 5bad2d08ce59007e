// Wakes waiting tasks without passing a value.
//
// notify_one() wakes the longest-waiting task, or, when none waits, stores one permit so that the
// next notified() completes at once (several notify_one() calls store a single permit).
// notify_waiters() wakes every task waiting at that moment and stores nothing. A cancelled
// notified() consumes nothing; one that was woken before the cancellation reached it completes
// normally.
//
// Notify is a cheap handle: copies share the same waiters. Thread-safe.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace vornalith::rt {

namespace detail {
class NotifyState;
}

class Notify {
 public:
  Notify();

  void notify_one() const;
  void notify_waiters() const;
  boost::asio::awaitable<void> notified() const;

 private:
  std::shared_ptr<detail::NotifyState> state_;
};

}  // namespace vornalith::rt
