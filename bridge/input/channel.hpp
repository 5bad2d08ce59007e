// A bounded first-in first-out channel between plain threads, with any number of senders and one
// receiver. The bridge works on threads rather than the asynchronous runtime; its job, injection
// and reply queues are these.
//
//   auto [tx, rx] = thread_channel<Job>(kJobCapacity);
//   tx.send(job);               // waits for room; false once the receiver is gone
//   tx.try_send(job);           // kSent, kFull or kClosed, never waits; `job` untouched unless
//   kSent while (auto job = rx.recv()) { ... }   // nullopt once every sender is gone and it is
//   drained
//
// Senders are counted: copies keep the channel open, and when the last one is destroyed the
// receiver gets what is queued and then nullopt. Destroying the receiver refuses further sends,
// wakes blocked senders and destroys the queued items. A one-slot channel serves as a reply.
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

namespace detail {

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t capacity) : capacity(capacity) {}

  const std::size_t capacity;
  std::mutex mutex;
  std::condition_variable readable;
  std::condition_variable writable;
  std::deque<T> items;
  std::size_t senders = 1;
  bool receiver_gone = false;
};

}  // namespace detail

template <class T>
class ThreadSender {
 public:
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
  ~ThreadSender() { drop(); }

  // Waits while the channel is full. False, with `value` untouched, when the receiver is gone.
  template <class U>
  [[nodiscard]] bool send(U&& value) {
    std::unique_lock lock(state_->mutex);
    state_->writable.wait(
        lock, [&] { return state_->receiver_gone || state_->items.size() < state_->capacity; });
    if (state_->receiver_gone) return false;
    state_->items.emplace_back(std::forward<U>(value));
    lock.unlock();
    state_->readable.notify_one();
    return true;
  }

  template <class U>
  [[nodiscard]] TrySend try_send(U&& value) {
    std::unique_lock lock(state_->mutex);
    if (state_->receiver_gone) return TrySend::kClosed;
    if (state_->items.size() >= state_->capacity) return TrySend::kFull;
    state_->items.emplace_back(std::forward<U>(value));
    lock.unlock();
    state_->readable.notify_one();
    return TrySend::kSent;
  }

  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->receiver_gone;
  }

 private:
  void drop() {
    if (!state_) return;
    bool last = false;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
    }
    if (last) state_->readable.notify_all();
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class ThreadReceiver {
 public:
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
    std::unique_lock lock(state_->mutex);
    state_->readable.wait(lock, [&] { return ready(); });
    return take(lock);
  }

  // As recv, but gives up after `timeout` (nullopt, the channel may still be open).
  template <class Rep, class Period>
  std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(state_->mutex);
    state_->readable.wait_for(lock, timeout, [&] { return ready(); });
    return take(lock);
  }

  std::optional<T> try_recv() {
    std::unique_lock lock(state_->mutex);
    return take(lock);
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
  // Called with the lock held.
  bool ready() const {
    return !state_->items.empty() || state_->senders == 0 || state_->receiver_gone;
  }

  std::optional<T> take(std::unique_lock<std::mutex>& lock) {
    if (state_->items.empty()) return std::nullopt;
    std::optional<T> item(std::move(state_->items.front()));
    state_->items.pop_front();
    lock.unlock();
    state_->writable.notify_one();
    return item;
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<ThreadSender<T>, ThreadReceiver<T>> thread_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {ThreadSender<T>(state), ThreadReceiver<T>(state)};
}

}  // namespace vornalith::bridge
