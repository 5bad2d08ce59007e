// A bounded first-in first-out channel between plain threads, with any number of senders and one
// receiver. The bridge works on threads rather than the asynchronous runtime; its job, injection,
// reply, audio and frame-grab queues are these.
//
//   auto [tx, rx] = thread_channel<Job>(kJobCapacity);
//   tx.send(job);               // waits for room; false once the receiver is gone
//   tx.try_send(std::move(job));  // kSent, kFull or kClosed, never waits; an lvalue is moved
//                                 // from only when it was queued
//   while (auto job = rx.recv()) { ... }  // nullopt once every sender is gone and it is drained
//   rx.recv_until(deadline, out);  // kItem, kTimedOut or kClosed
//   tx.hand_over(std::move(event), write);  // write(event) here when the receiver idles, or send
//
// Senders are counted: copies keep the channel open, and when the last one is destroyed (or
// reset) the receiver gets what is queued and then nullopt. Destroying or closing the receiver
// refuses further sends, wakes blocked senders and destroys the queued items. A one-slot channel
// serves as a reply. A default-constructed end belongs to no channel and reads as closed.
//
// Thread-safety: every call may come from any thread; the receiver is used by one thread at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vornalith::bridge {

enum class TrySend { kSent, kFull, kClosed };
enum class Recv { kItem, kTimedOut, kClosed };

namespace detail {

template <class T>
struct ChannelState {
  // A channel holds at least one item, so that a send can ever succeed.
  explicit ChannelState(std::size_t capacity) : capacity(capacity == 0 ? 1 : capacity) {}

  const std::size_t capacity;
  std::mutex mutex;
  std::condition_variable readable;
  std::condition_variable writable;
  std::deque<T> items;
  std::size_t senders = 1;
  bool receiver_gone = false;
  // Set from the moment the receiver takes an item until it asks for the next one.
  bool receiver_holds = false;
  // Set while a sender does the receiver's work on its own item (ThreadSender::hand_over).
  bool handing_over = false;
};

}  // namespace detail

template <class T>
class ThreadSender {
 public:
  ThreadSender() = default;
  explicit ThreadSender(std::shared_ptr<detail::ChannelState<T>> state)
      : state_(std::move(state)) {}
  ThreadSender(const ThreadSender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  ThreadSender(ThreadSender&& other) noexcept = default;
  ThreadSender& operator=(ThreadSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~ThreadSender() { reset(); }

  // Waits while the channel is full. False, with `value` untouched, when the receiver is gone.
  template <class U>
  [[nodiscard]] bool send(U&& value) {
    if (!state_) return false;
    std::unique_lock lock(state_->mutex);
    state_->writable.wait(
        lock, [&] { return state_->receiver_gone || state_->items.size() < state_->capacity; });
    if (state_->receiver_gone) return false;
    state_->items.emplace_back(std::forward<U>(value));
    lock.unlock();
    state_->readable.notify_one();
    return true;
  }

  // Never waits. `item` is left untouched unless it was queued.
  TrySend try_send(T& item) {
    if (!state_) return TrySend::kClosed;
    std::unique_lock lock(state_->mutex);
    if (state_->receiver_gone) return TrySend::kClosed;
    if (state_->items.size() >= state_->capacity) return TrySend::kFull;
    state_->items.push_back(std::move(item));
    lock.unlock();
    state_->readable.notify_one();
    return TrySend::kSent;
  }
  TrySend try_send(T&& item) { return try_send(item); }

  // Like send(), except when nothing is queued and the receiver waits for its next item: then
  // `consume(item)` runs on this thread in the receiver's place, and the receiver waits until it
  // has returned. The item keeps its place in the order and skips a wake-up of the receiver's
  // thread. `consume` returns false for a failure after which the receiver would stop; that
  // closes the channel as the receiver's close() does. False when the receiver is gone, or when
  // `consume` failed.
  template <class U, class F>
  [[nodiscard]] bool hand_over(U&& value, F&& consume) {
    if (!state_) return false;
    {
      std::unique_lock lock(state_->mutex);
      if (state_->receiver_gone) return false;
      if (!state_->items.empty() || state_->receiver_holds || state_->handing_over) {
        lock.unlock();
        return send(std::forward<U>(value));
      }
      state_->handing_over = true;
    }
    T item(std::forward<U>(value));
    const bool consumed = consume(item);
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->handing_over = false;
      if (!consumed) {
        state_->receiver_gone = true;
        dropped.swap(state_->items);
      }
    }
    state_->readable.notify_all();
    if (!consumed) state_->writable.notify_all();
    return consumed;
  }

  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->receiver_gone;
  }

  explicit operator bool() const { return state_ != nullptr; }

  // Gives up this sender's share of the channel now instead of at destruction.
  void reset() {
    if (!state_) return;
    bool last = false;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
    }
    if (last) state_->readable.notify_all();
    state_.reset();
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class ThreadReceiver {
 public:
  ThreadReceiver() = default;
  explicit ThreadReceiver(std::shared_ptr<detail::ChannelState<T>> state)
      : state_(std::move(state)) {}
  ThreadReceiver(ThreadReceiver&&) noexcept = default;
  ThreadReceiver& operator=(ThreadReceiver other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~ThreadReceiver() { close(); }

  // Waits for the next item; nullopt once the channel is drained and every sender is gone.
  std::optional<T> recv() {
    std::optional<T> out;
    (void)recv_until(std::nullopt, out);
    return out;
  }

  // As recv, but gives up after `timeout` (nullopt, the channel may still be open).
  template <class Rep, class Period>
  std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
    std::optional<T> out;
    (void)recv_until(std::chrono::steady_clock::now() + timeout, out);
    return out;
  }

  // The next item into `out`, waiting until `deadline` at most (without one, for ever).
  Recv recv_until(std::optional<std::chrono::steady_clock::time_point> deadline,
                  std::optional<T>& out) {
    if (!state_) return Recv::kClosed;
    std::unique_lock lock(state_->mutex);
    state_->receiver_holds = false;
    for (;;) {
      // Items queued behind a hand-over wait for it to finish.
      if (!state_->items.empty() && !state_->handing_over) {
        out.emplace(std::move(state_->items.front()));
        state_->items.pop_front();
        state_->receiver_holds = true;
        lock.unlock();
        state_->writable.notify_one();
        return Recv::kItem;
      }
      if (state_->items.empty() && (state_->senders == 0 || state_->receiver_gone)) {
        return Recv::kClosed;
      }
      if (!deadline) {
        state_->readable.wait(lock);
      } else if (state_->readable.wait_until(lock, *deadline) == std::cv_status::timeout &&
                 (state_->items.empty() || state_->handing_over) && state_->senders != 0) {
        return Recv::kTimedOut;
      }
    }
  }

  std::optional<T> try_recv() {
    std::optional<T> out;
    (void)recv_until(std::chrono::steady_clock::time_point::min(), out);
    return out;
  }

  std::size_t size() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->items.size();
  }

  // Refuses further sends and destroys what is queued; a later recv returns nullopt.
  void close() {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_gone = true;
      dropped.swap(state_->items);
    }
    state_->writable.notify_all();
    // `dropped` (and any reply senders inside it) is destroyed outside the lock.
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<ThreadSender<T>, ThreadReceiver<T>> thread_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {ThreadSender<T>(state), ThreadReceiver<T>(state)};
}

}  // namespace vornalith::bridge
