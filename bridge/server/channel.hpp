// Queues between the bridge's plain threads: a bounded multi-producer queue and a one-shot reply.
//
//   auto [tx, rx] = bridge::channel<Job>(kJobCapacity);
//   tx.try_send(std::move(job));      // kSent, kFull or kClosed; `job` is untouched unless kSent
//   tx.send(std::move(job));          // blocks for room; false once the receiver is gone
//   while (auto job = rx.recv()) { ... }   // nullopt: every sender gone and the queue drained
//
//   auto [reply, answer] = bridge::oneshot<Check>();
//   answer.wait_for(10s);             // the value, or kTimedOut / kClosed
//
// Semantics callers rely on:
// - First in, first out; a bounded queue holds at most `capacity` items.
// - Senders are counted: copies keep the queue open; when the last is gone, recv() hands out what
//   is queued and then nullopt.
// - Dropping the receiver (or close()) makes every send fail at once, blocked ones included.
//
// Thread-safety: Sender and OneshotSender may be used from any thread. A Receiver belongs to one
// thread at a time. Nothing here is for coroutines (rt/ has those).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

namespace vornalith::bridge {

enum class TrySend { kSent, kFull, kClosed };

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity);
template <class T>
class OneshotSender;
template <class T>
class OneshotReceiver;
template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot();

namespace detail {

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}

  std::mutex mutex;
  std::condition_variable readable;  // an item arrived or the last sender left
  std::condition_variable writable;  // room appeared or the receiver left
  std::deque<T> items;
  std::size_t capacity;
  std::size_t senders = 1;
  bool receiver_gone = false;
};

}  // namespace detail

template <class T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) { add(); }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(const Sender& other) {
    if (this != &other) {
      drop();
      state_ = other.state_;
      add();
    }
    return *this;
  }
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Sender() { drop(); }

  // Queues the value when there is room, without waiting.
  TrySend try_send(T&& value) {
    std::unique_lock lock(state_->mutex);
    if (state_->receiver_gone) return TrySend::kClosed;
    if (state_->items.size() >= state_->capacity) return TrySend::kFull;
    state_->items.push_back(std::move(value));
    lock.unlock();
    state_->readable.notify_one();
    return TrySend::kSent;
  }

  // Waits for room; false (and the value dropped) once the receiver is gone.
  bool send(T value) {
    std::unique_lock lock(state_->mutex);
    state_->writable.wait(
        lock, [&] { return state_->receiver_gone || state_->items.size() < state_->capacity; });
    if (state_->receiver_gone) return false;
    state_->items.push_back(std::move(value));
    lock.unlock();
    state_->readable.notify_one();
    return true;
  }

  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->receiver_gone;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  void add() {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  void drop() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders != 0) {
        state_.reset();
        return;
      }
    }
    state_->readable.notify_all();
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // The next item; nullopt once every sender is gone and nothing is left.
  std::optional<T> recv() {
    std::unique_lock lock(state_->mutex);
    state_->readable.wait(lock, [&] { return !state_->items.empty() || state_->senders == 0; });
    return pop(lock);
  }

  // As recv(), giving up at `deadline`: then nullopt while senders remain (see closed()).
  template <class Clock, class Duration>
  std::optional<T> recv_until(std::chrono::time_point<Clock, Duration> deadline) {
    std::unique_lock lock(state_->mutex);
    state_->readable.wait_until(lock, deadline,
                                [&] { return !state_->items.empty() || state_->senders == 0; });
    return pop(lock);
  }

  std::optional<T> try_recv() {
    std::unique_lock lock(state_->mutex);
    return pop(lock);
  }

  // Every sender is gone and nothing is queued.
  bool closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->senders == 0 && state_->items.empty();
  }

  // Refuses further sends (blocked senders wake and fail); queued items stay receivable.
  void close() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_gone = true;
    }
    state_->writable.notify_all();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  std::optional<T> pop(std::unique_lock<std::mutex>& lock) {
    if (state_->items.empty()) return std::nullopt;
    std::optional<T> value(std::move(state_->items.front()));
    state_->items.pop_front();
    lock.unlock();
    state_->writable.notify_one();
    return value;
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

// ---- one-shot replies

enum class WaitError { kTimedOut, kClosed };

namespace detail {

template <class T>
struct OneshotState {
  std::mutex mutex;
  std::condition_variable done;
  std::optional<T> value;
  bool sender_gone = false;
};

}  // namespace detail

// Sends one value; dropping it unsent wakes the receiver with kClosed.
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
  OneshotSender(const OneshotSender&) = delete;
  OneshotSender& operator=(const OneshotSender&) = delete;
  ~OneshotSender() { drop(); }

  void send(T value) && {
    auto state = std::move(state_);
    {
      std::lock_guard lock(state->mutex);
      state->value = std::move(value);
      state->sender_gone = true;
    }
    state->done.notify_all();
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state)
      : state_(std::move(state)) {}

  void drop() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_gone = true;
    }
    state_->done.notify_all();
    state_.reset();
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&&) noexcept = default;

  // The value, or why there is none: the time ran out, or the sender went without sending.
  template <class Rep, class Period>
  std::variant<T, WaitError> wait_for(std::chrono::duration<Rep, Period> limit) {
    std::unique_lock lock(state_->mutex);
    if (!state_->done.wait_for(lock, limit, [&] { return state_->sender_gone; })) {
      return WaitError::kTimedOut;
    }
    if (!state_->value) return WaitError::kClosed;
    return std::move(*state_->value);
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

// The unit value of signals and barriers.
struct Unit {};

}  // namespace vornalith::bridge
