// Multi-producer single-consumer queues, bounded and unbounded.
//
//   auto [tx, rx] = rt::channel<Command>(kCommandCapacity);
//   tx.try_send(std::move(cmd));            // kSent, kFull or kClosed; `cmd` untouched unless
//   kSent co_await tx.send(std::move(cmd));       // waits for room; false once the receiver is
//   closed while (auto cmd = co_await rx.recv()) { ... }   // nullopt: closed or all senders gone,
//   drained
//
// Semantics callers rely on:
// - First in, first out. A bounded queue holds at most `capacity` items plus reserved slots;
// senders
//   waiting for room are served in arrival order, and try_send never overtakes a waiting sender.
// - Senders are counted: copies of a Sender, and unused Permits, keep the queue open. When every
//   one is gone, recv() returns the queued items and then nullopt.
// - Receiver::close() (or destroying the receiver) refuses further sends and wakes senders waiting
//   for room, but items already queued can still be received. Sender::is_closed()/closed() report
//   the receiver closed or gone.
// - Every wait is cancellable through Asio's per-operation cancellation (a timer race, a task set
//   abort). A cancelled recv() takes no item; a cancelled send() or reserve() delivers nothing and
//   holds no slot. An operation whose item or slot was taken before the cancellation arrived
//   completes with it instead of operation_aborted. Race a queue against something else with
//   rt::Select or rt::with_timeout, which keep such results; Asio's awaitable `||` drops them.
//
// Thread-safety: Sender and Permit may be used from any thread; one Receiver is used by one task at
// a time. Completions run on the waiting coroutine's executor, never inline in another call.
#pragma once

#include "rt/detail/waiter.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vornalith::rt {

enum class SendResult { kSent, kFull, kClosed };

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
class UnboundedSender;
template <class T>
class Permit;

namespace detail {

template <class T>
class QueueState : public std::enable_shared_from_this<QueueState<T>> {
 public:
  explicit QueueState(std::size_t capacity) : capacity_(capacity) {}

  std::mutex mutex;

  // All below: called with `mutex` held.
  std::size_t free_slots() const { return capacity_ - items_.size() - reserved_; }

  template <class U>
  SendResult try_push(U&& value, Wakeups& wakeups) {
    if (receiver_closed_) return SendResult::kClosed;
    if (free_slots() == 0 || !reservers_.empty()) return SendResult::kFull;
    push(T(std::forward<U>(value)), wakeups);
    return SendResult::kSent;
  }

  // A value whose slot is already accounted for (try_push checked it, or a Permit held it).
  void push(T value, Wakeups& wakeups) {
    if (!receiver_.empty()) {
      // The receiver only waits on an empty queue, so handing over keeps first-in first-out.
      resolve(receiver_.pop_front(), std::optional<T>(std::move(value)), wakeups);
      return;
    }
    items_.push_back(std::move(value));
  }

  void enqueue_recv(std::shared_ptr<Waiter<std::optional<T>>> w, Wakeups& wakeups) {
    if (auto item = pop(wakeups)) {
      resolve(std::move(w), std::move(item), wakeups);
    } else if (receiver_closed_ || senders_ == 0) {
      resolve(std::move(w), std::optional<T>(), wakeups);
    } else {
      receiver_.push_back(std::move(w));
    }
  }

  std::optional<T> pop(Wakeups& wakeups) {
    if (items_.empty()) return std::nullopt;
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    grant_slots(wakeups);
    return item;
  }

  bool ended() const { return items_.empty() && (receiver_closed_ || senders_ == 0); }

  // Hands free slots to senders waiting in reserve(), oldest first.
  void grant_slots(Wakeups& wakeups);

  void enqueue_reserve(std::shared_ptr<Waiter<std::optional<Permit<T>>>> w, Wakeups& wakeups) {
    if (receiver_closed_) {
      resolve(std::move(w), std::optional<Permit<T>>(), wakeups);
      return;
    }
    reservers_.push_back(std::move(w));
    grant_slots(wakeups);
  }

  void enqueue_closed(std::shared_ptr<Waiter<bool>> w, Wakeups& wakeups) {
    if (receiver_closed_) {
      resolve(std::move(w), true, wakeups);
    } else {
      closed_waiters_.push_back(std::move(w));
    }
  }

  void add_sender() { ++senders_; }

  void drop_sender(Wakeups& wakeups) {
    if (--senders_ == 0 && !receiver_.empty()) {
      resolve(receiver_.pop_front(), std::optional<T>(), wakeups);
    }
  }

  void release_slot(Wakeups& wakeups) {
    --reserved_;
    grant_slots(wakeups);
  }

  // Returns the value when the receiver has closed meanwhile, so that the caller drops it outside
  // the lock, like the items that were still queued at the close.
  std::optional<T> use_slot(T value, Wakeups& wakeups) {
    --reserved_;
    if (receiver_closed_) return std::optional<T>(std::move(value));
    push(std::move(value), wakeups);
    return std::nullopt;
  }

  // Returns the queued items so that the caller destroys them outside the lock.
  std::deque<T> close(bool drop_items, Wakeups& wakeups) {
    receiver_closed_ = true;
    while (!reservers_.empty()) {
      resolve(reservers_.pop_front(), std::optional<Permit<T>>(), wakeups);
    }
    while (!closed_waiters_.empty())
      resolve(closed_waiters_.pop_front(), true, wakeups);
    std::deque<T> dropped;
    if (drop_items) dropped.swap(items_);
    return dropped;
  }

  bool receiver_closed() const { return receiver_closed_; }
  std::size_t capacity() const { return capacity_; }
  std::size_t size() const { return items_.size(); }

  void after_cancel(Wakeups&) {}

 private:
  std::size_t capacity_;
  std::deque<T> items_;
  std::size_t reserved_ = 0;
  std::size_t senders_ = 1;
  bool receiver_closed_ = false;
  WaitList receiver_;
  WaitList reservers_;
  WaitList closed_waiters_;
};

}  // namespace detail

// A reserved slot in a bounded queue. send() fills it and cannot fail: if the receiver has been
// closed since, the item is dropped like the items still queued at that point. Destroying an
// unused permit frees the slot. An unused permit keeps the queue open, like a sender.
template <class T>
class Permit {
 public:
  Permit(Permit&& other) noexcept = default;
  Permit& operator=(Permit&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Permit() { release(); }

  void send(T value) && {
    auto state = std::move(state_);
    std::optional<T> dropped;
    detail::Wakeups wakeups;
    std::lock_guard lock(state->mutex);
    dropped = state->use_slot(std::move(value), wakeups);
    state->drop_sender(wakeups);
  }

 private:
  friend class detail::QueueState<T>;
  explicit Permit(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}

  void release() {
    if (!state_) return;
    auto state = std::move(state_);
    detail::Wakeups wakeups;
    std::lock_guard lock(state->mutex);
    state->release_slot(wakeups);
    state->drop_sender(wakeups);
  }

  std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) {
    std::lock_guard lock(state_->mutex);
    state_->add_sender();
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() {
    if (!state_) return;
    detail::Wakeups wakeups;
    std::lock_guard lock(state_->mutex);
    state_->drop_sender(wakeups);
  }

  // Queues the value if there is room now. Constructs the item from `value` only when kSent.
  template <class U>
  [[nodiscard]] SendResult try_send(U&& value) const {
    detail::Wakeups wakeups;
    std::lock_guard lock(state_->mutex);
    return state_->try_push(std::forward<U>(value), wakeups);
  }

  // Waits for room (first come, first served) and queues the value. Returns false, dropping the
  // value, when the receiver is closed or gone.
  boost::asio::awaitable<bool> send(T value) const {
    if (try_send(std::move(value)) == SendResult::kSent) co_return true;
    auto permit = co_await reserve();
    if (!permit) co_return false;
    std::move(*permit).send(std::move(value));
    co_return true;
  }

  // Waits for a free slot and holds it; nullopt when the receiver is closed or gone.
  boost::asio::awaitable<std::optional<Permit<T>>> reserve() const {
    return detail::suspend<std::optional<Permit<T>>>(
        state_, [state = state_.get()](auto w, detail::Wakeups& wakeups) {
          state->enqueue_reserve(std::move(w), wakeups);
        });
  }

  // True once the receiver has been closed or destroyed.
  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->receiver_closed();
  }

  // Completes once the receiver has been closed or destroyed.
  boost::asio::awaitable<void> closed() const {
    co_await detail::suspend<bool>(state_,
                                   [state = state_.get()](auto w, detail::Wakeups& wakeups) {
                                     state->enqueue_closed(std::move(w), wakeups);
                                   });
  }

  std::size_t capacity() const { return state_->capacity(); }

 private:
  friend class UnboundedSender<T>;
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
  template <class U>
  friend std::pair<UnboundedSender<U>, Receiver<U>> unbounded_channel();
  explicit Sender(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&& other) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      shut();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() { shut(); }

  // The next item; nullopt once the queue is closed or every sender is gone, and drained.
  boost::asio::awaitable<std::optional<T>> recv() {
    {
      detail::Wakeups wakeups;
      std::lock_guard lock(state_->mutex);
      if (auto item = state_->pop(wakeups)) co_return item;
      if (state_->ended()) co_return std::nullopt;
    }
    co_return co_await detail::suspend<std::optional<T>>(
        state_, [state = state_.get()](auto w, detail::Wakeups& wakeups) {
          state->enqueue_recv(std::move(w), wakeups);
        });
  }

  // The next item if one is queued now.
  std::optional<T> try_recv() {
    detail::Wakeups wakeups;
    std::lock_guard lock(state_->mutex);
    return state_->pop(wakeups);
  }

  // True when recv() would return nullopt at once.
  bool is_ended() const {
    std::lock_guard lock(state_->mutex);
    return state_->ended();
  }

  // Refuses further sends; queued items stay receivable.
  void close() {
    detail::Wakeups wakeups;
    std::lock_guard lock(state_->mutex);
    state_->close(false, wakeups);
  }

  std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->size();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
  template <class U>
  friend std::pair<UnboundedSender<U>, Receiver<U>> unbounded_channel();
  explicit Receiver(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}

  void shut() {
    if (!state_) return;
    std::deque<T> dropped;
    detail::Wakeups wakeups;
    {
      std::lock_guard lock(state_->mutex);
      dropped = state_->close(true, wakeups);
    }
    state_.reset();
  }

  std::shared_ptr<detail::QueueState<T>> state_;
};

// The sending end of an unbounded queue: sends never wait and fail only once the receiver is
// closed or gone. Use it only where something else bounds what is queued.
template <class T>
class UnboundedSender {
 public:
  // Queues the value; false when the receiver is closed or gone (`value` then untouched).
  template <class U>
  [[nodiscard]] bool send(U&& value) const {
    return inner_.try_send(std::forward<U>(value)) == SendResult::kSent;
  }
  bool is_closed() const { return inner_.is_closed(); }
  boost::asio::awaitable<void> closed() const { return inner_.closed(); }

 private:
  template <class U>
  friend std::pair<UnboundedSender<U>, Receiver<U>> unbounded_channel();
  explicit UnboundedSender(Sender<T> inner) : inner_(std::move(inner)) {}

  Sender<T> inner_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto state = std::make_shared<detail::QueueState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

template <class T>
std::pair<UnboundedSender<T>, Receiver<T>> unbounded_channel() {
  auto state = std::make_shared<detail::QueueState<T>>(std::numeric_limits<std::size_t>::max());
  return {UnboundedSender<T>(Sender<T>(state)), Receiver<T>(state)};
}

namespace detail {

template <class T>
void QueueState<T>::grant_slots(Wakeups& wakeups) {
  while (!reservers_.empty() && capacity_ - items_.size() - reserved_ > 0) {
    ++reserved_;
    ++senders_;
    resolve(reservers_.pop_front(), std::optional<Permit<T>>(Permit<T>(this->shared_from_this())),
            wakeups);
  }
}

}  // namespace detail

}  // namespace vornalith::rt
