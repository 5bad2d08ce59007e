// A single value sent once from one task to another, typically a reply.
//
//   auto [reply, answer] = rt::oneshot<Result>();
//   commands.send(Command{..., std::move(reply)});
//   auto result = co_await answer.recv();   // nullopt: the sender was dropped unanswered
//
// The sender learns whether anyone still waits for the value: is_closed() and closed() report the
// receiver closed or destroyed (a writer that gave up), so the sender can skip the work.
// A cancelled recv() takes nothing; the value stays for a later recv() or try_recv().
//
// Thread-safety: the two ends may be used from different threads; each by one task at a time.
#pragma once

#include "rt/detail/waiter.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vornalith::rt {

template <class T>
class OneshotSender;
template <class T>
class OneshotReceiver;

namespace detail {

template <class T>
class OneshotState {
 public:
  std::mutex mutex;
  void after_cancel(Wakeups&) {}

  // All below under `mutex`.
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
  WaitList receiver;
  WaitList closed_waiters;
};

}  // namespace detail

template <class T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotSender() { drop(); }

  // Sends the value, using up the sender. Returns false, leaving `value` untouched, when the
  // receiver is closed or gone.
  template <class U>
  [[nodiscard]] bool send(U&& value) && {
    auto state = std::move(state_);
    detail::Wakeups wakeups;
    std::lock_guard lock(state->mutex);
    state->sender_gone = true;
    if (state->receiver_gone) return false;
    if (!state->receiver.empty()) {
      detail::resolve(state->receiver.pop_front(), std::optional<T>(std::forward<U>(value)),
                      wakeups);
    } else {
      state->value.emplace(std::forward<U>(value));
    }
    return true;
  }

  // True once the receiver has been closed or destroyed.
  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->receiver_gone;
  }

  // Completes once the receiver has been closed or destroyed.
  boost::asio::awaitable<void> closed() const {
    co_await detail::suspend<bool>(state_,
                                   [state = state_.get()](auto w, detail::Wakeups& wakeups) {
                                     if (state->receiver_gone) {
                                       detail::resolve(std::move(w), true, wakeups);
                                     } else {
                                       state->closed_waiters.push_back(std::move(w));
                                     }
                                   });
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state)
      : state_(std::move(state)) {}

  void drop() {
    if (!state_) return;
    auto state = std::move(state_);
    detail::Wakeups wakeups;
    std::lock_guard lock(state->mutex);
    state->sender_gone = true;
    if (!state->receiver.empty()) {
      detail::resolve(state->receiver.pop_front(), std::optional<T>(), wakeups);
    }
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotReceiver() { close(); }

  // The value; nullopt when the sender was dropped without sending (or the value was taken).
  boost::asio::awaitable<std::optional<T>> recv() {
    return detail::suspend<std::optional<T>>(
        state_, [state = state_.get()](auto w, detail::Wakeups& wakeups) {
          if (state->value) {
            detail::resolve(std::move(w), std::exchange(state->value, std::nullopt), wakeups);
          } else if (state->sender_gone) {
            detail::resolve(std::move(w), std::optional<T>(), wakeups);
          } else {
            state->receiver.push_back(std::move(w));
          }
        });
  }

  // The value if it has been sent and not yet taken.
  std::optional<T> try_recv() {
    std::lock_guard lock(state_->mutex);
    return std::exchange(state_->value, std::nullopt);
  }

  // Tells the sender that nobody waits any more. A value already sent stays receivable.
  void close() {
    if (!state_) return;
    detail::Wakeups wakeups;
    std::lock_guard lock(state_->mutex);
    if (state_->receiver_gone) return;
    state_->receiver_gone = true;
    while (!state_->closed_waiters.empty()) {
      detail::resolve(state_->closed_waiters.pop_front(), true, wakeups);
    }
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state)
      : state_(std::move(state)) {}

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace vornalith::rt
