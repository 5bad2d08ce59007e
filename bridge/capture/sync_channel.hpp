// A bounded first-in first-out channel between plain threads (the bridge works on threads, not on
// the asynchronous runtime): any number of senders, one receiver.
//
//   auto [tx, rx] = capture::sync_channel<AudioFrame>(2);
//   tx.try_send(std::move(block));  // kSent, kFull or kClosed; never blocks beyond the lock
//   tx.send(std::move(item));       // waits for room; false once the receiver is gone
//   while (auto item = rx.recv()) { ... }  // nullopt once every sender is gone and it is drained
//
// Copies of a sender count as senders; the channel reads as closed to the receiver when the last
// one is gone and the queued items are taken. Dropping the receiver refuses further sends and wakes
// senders waiting for room. Thread-safe; no call holds the lock across a wait for another lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vornalith::capture {

enum class TrySend { kSent, kFull, kClosed };
enum class Recv { kItem, kTimedOut, kClosed };

namespace detail {

template <class T>
struct SyncQueue {
  explicit SyncQueue(std::size_t c) : capacity(c == 0 ? 1 : c) {}
  std::mutex mutex;
  std::condition_variable readable;
  std::condition_variable writable;
  std::deque<T> items;
  std::size_t capacity;
  std::size_t senders = 1;
  bool receiver_gone = false;
};

}  // namespace detail

template <class T>
class SyncSender {
 public:
  SyncSender() = default;
  explicit SyncSender(std::shared_ptr<detail::SyncQueue<T>> q) : q_(std::move(q)) {}
  SyncSender(const SyncSender& o) : q_(o.q_) {
    if (q_) {
      std::lock_guard lock(q_->mutex);
      ++q_->senders;
    }
  }
  SyncSender(SyncSender&& o) noexcept : q_(std::move(o.q_)) {}
  SyncSender& operator=(SyncSender o) noexcept {
    std::swap(q_, o.q_);
    return *this;
  }
  ~SyncSender() { reset(); }

  // Leaves `item` untouched unless it was queued.
  TrySend try_send(T& item) {
    if (!q_) return TrySend::kClosed;
    {
      std::lock_guard lock(q_->mutex);
      if (q_->receiver_gone) return TrySend::kClosed;
      if (q_->items.size() >= q_->capacity) return TrySend::kFull;
      q_->items.push_back(std::move(item));
    }
    q_->readable.notify_one();
    return TrySend::kSent;
  }
  TrySend try_send(T&& item) { return try_send(item); }

  // Waits for room; false (the item dropped) when the receiver is gone.
  bool send(T item) {
    if (!q_) return false;
    {
      std::unique_lock lock(q_->mutex);
      q_->writable.wait(lock, [&] { return q_->receiver_gone || q_->items.size() < q_->capacity; });
      if (q_->receiver_gone) return false;
      q_->items.push_back(std::move(item));
    }
    q_->readable.notify_one();
    return true;
  }

  bool is_closed() const {
    if (!q_) return true;
    std::lock_guard lock(q_->mutex);
    return q_->receiver_gone;
  }

  explicit operator bool() const { return q_ != nullptr; }

  void reset() {
    if (!q_) return;
    bool last;
    {
      std::lock_guard lock(q_->mutex);
      last = --q_->senders == 0;
    }
    if (last) q_->readable.notify_all();
    q_.reset();
  }

 private:
  std::shared_ptr<detail::SyncQueue<T>> q_;
};

template <class T>
class SyncReceiver {
 public:
  SyncReceiver() = default;
  explicit SyncReceiver(std::shared_ptr<detail::SyncQueue<T>> q) : q_(std::move(q)) {}
  SyncReceiver(SyncReceiver&&) noexcept = default;
  SyncReceiver& operator=(SyncReceiver&& o) noexcept {
    close();
    q_ = std::move(o.q_);
    return *this;
  }
  ~SyncReceiver() { close(); }

  // The next item; nullopt once every sender is gone and nothing is queued.
  std::optional<T> recv() {
    std::optional<T> out;
    recv_until(std::nullopt, out);
    return out;
  }

  // The next item into `out`, waiting until `deadline` at most (without one, for ever).
  Recv recv_until(std::optional<std::chrono::steady_clock::time_point> deadline,
                  std::optional<T>& out) {
    if (!q_) return Recv::kClosed;
    std::unique_lock lock(q_->mutex);
    for (;;) {
      if (!q_->items.empty()) {
        out.emplace(std::move(q_->items.front()));
        q_->items.pop_front();
        lock.unlock();
        q_->writable.notify_one();
        return Recv::kItem;
      }
      if (q_->senders == 0) return Recv::kClosed;
      if (!deadline) {
        q_->readable.wait(lock);
      } else if (q_->readable.wait_until(lock, *deadline) == std::cv_status::timeout &&
                 q_->items.empty() && q_->senders != 0) {
        return Recv::kTimedOut;
      }
    }
  }

  std::optional<T> try_recv() {
    std::optional<T> out;
    recv_until(std::chrono::steady_clock::time_point::min(), out);
    return out;
  }

  std::size_t size() const {
    if (!q_) return 0;
    std::lock_guard lock(q_->mutex);
    return q_->items.size();
  }

  void close() {
    if (!q_) return;
    {
      std::lock_guard lock(q_->mutex);
      q_->receiver_gone = true;
      q_->items.clear();
    }
    q_->writable.notify_all();
    q_.reset();
  }

 private:
  std::shared_ptr<detail::SyncQueue<T>> q_;
};

template <class T>
std::pair<SyncSender<T>, SyncReceiver<T>> sync_channel(std::size_t capacity) {
  auto q = std::make_shared<detail::SyncQueue<T>>(capacity);
  return {SyncSender<T>(q), SyncReceiver<T>(q)};
}

}  // namespace vornalith::capture
