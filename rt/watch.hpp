// A watched value: senders store a new value, every receiver sees the latest one.
//
//   auto [closed_tx, closed_rx] = rt::watch(false);
//   closed_tx.send(true);                       // never fails, wakes every watcher
//   while (!closed_rx.borrow_and_update()) {
//     if (!co_await closed_rx.changed()) break; // all senders gone
//   }
//
// Each receiver remembers the version it has seen; changed() completes when a newer version has
// been stored since (at once if one already has), marking it seen. Intermediate values may be
// skipped: last value wins. Copies of a sender count as senders; when every one is gone, changed()
// returns false once the receiver has seen the last version. A cancelled changed() marks nothing.
//
// Thread-safety: senders and receivers may be used from any thread; each receiver by one task at
// a time. borrow() copies the value under the lock, so keep T cheap to copy.
#pragma once

#include "rt/detail/waiter.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vornalith::rt {

template <class T>
class WatchSender;
template <class T>
class WatchReceiver;

namespace detail {

template <class T>
class WatchState {
 public:
  explicit WatchState(T initial) : value(std::move(initial)) {}

  std::mutex mutex;
  void after_cancel(Wakeups&) {}

  // All below under `mutex`.
  T value;
  std::uint64_t version = 0;
  std::size_t senders = 1;
  std::size_t receivers = 0;
  // Resolved with the version seen, or kGone.
  WaitList watchers;
  static constexpr std::uint64_t kGone = ~std::uint64_t{0};
};

}  // namespace detail

template <class T>
class WatchSender {
 public:
  WatchSender(const WatchSender& other) : state_(other.state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~WatchSender() {
    if (!state_) return;
    detail::Wakeups wakeups;
    std::lock_guard lock(state_->mutex);
    if (--state_->senders == 0) {
      while (!state_->watchers.empty()) {
        detail::resolve(state_->watchers.pop_front(), detail::WatchState<T>::kGone, wakeups);
      }
    }
  }

  // Stores `value` as the latest and wakes every waiting receiver, even if it equals the last one.
  void send(T value) const {
    std::optional<T> old;  // Destroyed after the lock is released.
    detail::Wakeups wakeups;
    std::lock_guard lock(state_->mutex);
    old.emplace(std::exchange(state_->value, std::move(value)));
    ++state_->version;
    while (!state_->watchers.empty()) {
      detail::resolve(state_->watchers.pop_front(), state_->version, wakeups);
    }
  }

  // A copy of the latest value.
  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  // A new receiver that has seen the current version.
  WatchReceiver<T> subscribe() const;

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

 private:
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> watch(U initial);
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::WatchState<T>> state_;
};

template <class T>
class WatchReceiver {
 public:
  WatchReceiver(const WatchReceiver& other) : state_(other.state_), seen_(other.seen_) {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
  }
  WatchReceiver(WatchReceiver&& other) noexcept
      : state_(std::move(other.state_)), seen_(other.seen_) {}
  WatchReceiver& operator=(WatchReceiver other) noexcept {
    std::swap(state_, other.state_);
    std::swap(seen_, other.seen_);
    return *this;
  }
  ~WatchReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    --state_->receivers;
  }

  // A copy of the latest value; does not mark it seen.
  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  // A copy of the latest value, marked seen.
  T borrow_and_update() {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
    return state_->value;
  }

  // True when a version newer than the one seen has been stored.
  bool has_changed() const {
    std::lock_guard lock(state_->mutex);
    return state_->version != seen_;
  }

  // Waits for a version newer than the one seen and marks it seen: true. False when every sender
  // is gone and nothing newer remains.
  boost::asio::awaitable<bool> changed() {
    auto version = co_await detail::suspend<std::uint64_t>(
        state_, [state = state_.get(), seen = seen_](auto w, detail::Wakeups& wakeups) {
          if (state->version != seen) {
            detail::resolve(std::move(w), state->version, wakeups);
          } else if (state->senders == 0) {
            detail::resolve(std::move(w), detail::WatchState<T>::kGone, wakeups);
          } else {
            state->watchers.push_back(std::move(w));
          }
        });
    if (version == detail::WatchState<T>::kGone) co_return false;
    // Values sent between the wake-up and now are part of this change, not a later one.
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
    co_return true;
  }

 private:
  friend class WatchSender<T>;
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> watch(U initial);
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> state, std::uint64_t seen)
      : state_(std::move(state)), seen_(seen) {
    ++state_->receivers;  // Under the state's lock, held by the caller.
  }

  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_;
};

template <class T>
WatchReceiver<T> WatchSender<T>::subscribe() const {
  std::lock_guard lock(state_->mutex);
  return WatchReceiver<T>(state_, state_->version);
}

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
  auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
  std::lock_guard lock(state->mutex);
  return {WatchSender<T>(state), WatchReceiver<T>(state, 0)};
}

}  // namespace vornalith::rt
