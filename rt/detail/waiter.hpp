// Suspended callers of the runtime kit's primitives, and how they are woken and cancelled.
//
// Every primitive keeps its state behind one mutex. A caller that has to wait links a waiter into
// one of the state's wait lists; whoever changes the state later resolves the waiter under that
// mutex (storing its result and unlinking it) and fires it after releasing the mutex. Firing defers
// the caller's continuation to the caller's own executor, never runs it inline, so no caller code
// runs inside another caller's call or under a primitive's lock. It is deferred rather than
// posted: on a worker of the same io_context the woken task then runs on the waking thread once
// it yields, instead of costing a wake-up of another thread (most of a queue hand-over's cost).
//
// Cancellation comes through the caller's per-operation cancellation slot. The slot handler takes
// the same mutex: a waiter that is still pending is unlinked and completes with operation_aborted;
// one that was resolved first completes with its result. So a wait either took its item, slot or
// permit and reports it, or took nothing: never both, never neither.
//
// A Select that abandons its losing branches cancels them with `abandoning_waits()` set on its
// thread: a pending waiter cancelled then is not resumed at all. Its coroutine frames are
// destroyed (Asio posts that unwinding to the caller's executor), which costs no exception.
#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/container/small_vector.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace vornalith::rt::detail {

class WaitList;
class WaiterBase;

// This thread's flag: set while a Select cancels branches that it abandons.
bool& abandoning_waits();

// Pending waiters of one execution context. A waiter owns its caller's coroutine, and the
// primitive owns the waiter, while the coroutine usually owns the primitive: a cycle that only the
// wake-up breaks. When the context shuts down with waits still pending (a runtime stopped under
// suspended tasks), this service breaks the cycle the way Asio's own services do for their
// operations: it destroys the pending continuations.
class WaiterRegistry : public boost::asio::execution_context::service {
 public:
  using key_type = WaiterRegistry;
  static boost::asio::execution_context::id id;

  explicit WaiterRegistry(boost::asio::execution_context& context);
  ~WaiterRegistry() override;

  // The registry of the context that `executor` belongs to.
  template <class Executor>
  static WaiterRegistry& of(const Executor& executor) {
    return of_context(boost::asio::query(executor, boost::asio::execution::context));
  }
  static WaiterRegistry& of_context(boost::asio::execution_context& context);

  void add(WaiterBase* waiter);
  // False when the waiter was already taken out (by shutdown()).
  bool remove(WaiterBase* waiter);

 private:
  void shutdown() override;

  std::mutex mutex_;
  WaiterBase* head_ = nullptr;
  bool shut_down_ = false;
};

class WaiterBase : public std::enable_shared_from_this<WaiterBase> {
 public:
  WaiterBase() = default;
  WaiterBase(const WaiterBase&) = delete;
  WaiterBase& operator=(const WaiterBase&) = delete;
  virtual ~WaiterBase() = default;

  // Posts the caller's continuation with the stored outcome. Called once, outside any lock.
  virtual void fire() = 0;
  // Destroys the continuation unrun; its context is shutting down.
  virtual void orphan() = 0;
  // Destroys the continuation unrun; its wait was cancelled by a Select that abandons it.
  virtual void abandon() = 0;

  // Guarded by the owning state's mutex from here on.
  bool pending() const { return pending_; }
  void set_aborted() {
    pending_ = false;
    aborted_ = true;
  }
  void set_abandoned() { pending_ = false; }

  bool is_orphaned() const { return orphaned_.load(std::memory_order_acquire); }

  // What the waiter asks for, where the primitive needs a number (permits, for example).
  std::size_t amount = 0;

 protected:
  bool pending_ = true;
  bool aborted_ = false;

 private:
  friend class WaitList;
  friend class WaiterRegistry;
  // Set once the context has shut down: the waiter may still be resolved later (it stays in its
  // primitive's list), but its registry may be gone by then.
  std::atomic<bool> orphaned_{false};
  WaiterBase* registry_prev_ = nullptr;
  WaiterBase* registry_next_ = nullptr;
  WaiterBase* prev_ = nullptr;
  WaiterBase* next_ = nullptr;
  WaitList* list_ = nullptr;
  // The list's ownership of a linked waiter; one allocation per wait instead of a list node too.
  std::shared_ptr<WaiterBase> self_;
};

// A waiter whose successful outcome is a value of type R.
template <class R>
class Waiter : public WaiterBase {
 public:
  void resolve(R value) {
    value_.emplace(std::move(value));
    pending_ = false;
  }

 protected:
  std::optional<R> value_;
};

// First-in first-out list of pending waiters, intrusive so that a cancelled waiter leaves in O(1).
class WaitList {
 public:
  WaitList() = default;
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;
  // Only waiters orphaned by a shut-down context can be left here.
  ~WaitList() {
    while (!empty())
      pop_front();
  }

  bool empty() const { return head_ == nullptr; }
  std::size_t size() const { return size_; }
  WaiterBase* front() const { return head_; }

  void push_back(std::shared_ptr<WaiterBase> w) {
    WaiterBase* p = w.get();
    p->self_ = std::move(w);
    p->list_ = this;
    p->prev_ = tail_;
    p->next_ = nullptr;
    (tail_ ? tail_->next_ : head_) = p;
    tail_ = p;
    ++size_;
  }

  // Unlinks `w` (which must be in this list) and hands back the list's ownership of it.
  std::shared_ptr<WaiterBase> remove(WaiterBase* w) {
    (w->prev_ ? w->prev_->next_ : head_) = w->next_;
    (w->next_ ? w->next_->prev_ : tail_) = w->prev_;
    w->prev_ = w->next_ = nullptr;
    w->list_ = nullptr;
    --size_;
    return std::move(w->self_);
  }

  std::shared_ptr<WaiterBase> pop_front() { return remove(head_); }

  static WaitList* list_of(const WaiterBase* w) { return w->list_; }

 private:
  WaiterBase* head_ = nullptr;
  WaiterBase* tail_ = nullptr;
  std::size_t size_ = 0;
};

// Waiters resolved under a lock, fired once it is released.
class Wakeups {
 public:
  Wakeups() = default;
  Wakeups(const Wakeups&) = delete;
  Wakeups& operator=(const Wakeups&) = delete;
  ~Wakeups() { fire(); }

  void add(std::shared_ptr<WaiterBase> w) { waiters_.push_back(std::move(w)); }

  void fire() {
    for (auto& w : waiters_)
      w->fire();
    waiters_.clear();
  }

 private:
  boost::container::small_vector<std::shared_ptr<WaiterBase>, 4> waiters_;
};

// Completion signature of every wait: the outcome is optional only so that an aborted wait can
// complete without constructing an R; callers unwrap it.
template <class R>
using WaitSignature = void(boost::system::error_code, std::optional<R>);

template <class Handler, class R>
class WaiterImpl final : public Waiter<R> {
 public:
  explicit WaiterImpl(Handler handler)
      : handler_(std::move(handler)),
        work_(boost::asio::prefer(boost::asio::get_associated_executor(*handler_),
                                  boost::asio::execution::outstanding_work.tracked)),
        registry_(WaiterRegistry::of(*work_)) {
    registry_.add(this);
  }

  ~WaiterImpl() override {
    if (!this->is_orphaned() && handler_) registry_.remove(this);
  }

  // The caller's context may end as soon as its continuation has run (a runtime whose block_on
  // has returned), while the waking thread, if it is another context's, is still returning from
  // the defer. So nothing here touches that context once the continuation can run: the work guard
  // travels with the continuation and is released on the caller's thread, the defer goes through
  // an untracked executor, and the continuation waits until the defer has returned. On the
  // caller's own thread that wait is never felt: a deferred function runs after the waker yields.
  void fire() override {
    if (this->is_orphaned() || !registry_.remove(this)) return;
    boost::system::error_code ec;
    if (this->aborted_) ec = boost::asio::error::operation_aborted;
    // Moved out before posting: the posted function is the only owner of the coroutine from now
    // on, which breaks the cycle through the caller's cancellation slot.
    auto work = std::move(*work_);
    auto handler = std::move(*handler_);
    handler_.reset();
    work_.reset();
    auto target = boost::asio::prefer(work, boost::asio::execution::outstanding_work.untracked);
    auto self = std::static_pointer_cast<WaiterImpl>(this->shared_from_this());
    boost::asio::defer(target, [self, work = std::move(work), h = std::move(handler), ec,
                                v = std::move(this->value_)]() mutable {
      while (!self->handed_over_.load(std::memory_order_acquire))
        std::this_thread::yield();
      std::move(h)(ec, std::move(v));
    });
    handed_over_.store(true, std::memory_order_release);
  }

  void orphan() override {
    handler_.reset();
    work_.reset();
  }

  // The handler goes before the work guard: its destruction posts the unwinding of the caller's
  // frames, which keeps the caller's context busy from then on.
  void abandon() override {
    if (this->is_orphaned() || !registry_.remove(this)) return;
    handler_.reset();
    work_.reset();
  }

 private:
  std::optional<Handler> handler_;
  std::optional<std::decay_t<decltype(boost::asio::prefer(
      std::declval<boost::asio::associated_executor_t<Handler>>(),
      boost::asio::execution::outstanding_work.tracked))>>
      work_;
  WaiterRegistry& registry_;
  std::atomic<bool> handed_over_{false};
};

// Installed in the caller's cancellation slot. Every cancellation type is honoured: a wait has no
// side effect until it is resolved, so abandoning it is always clean.
template <class State>
class Canceller {
 public:
  Canceller(const std::shared_ptr<State>& state, std::shared_ptr<WaiterBase> waiter)
      : state_(state), waiter_(std::move(waiter)) {}

  void operator()(boost::asio::cancellation_type type) {
    if ((type & boost::asio::cancellation_type::all) == boost::asio::cancellation_type::none) {
      return;
    }
    auto state = state_.lock();
    if (!state) return;
    const bool abandon = abandoning_waits();
    {
      Wakeups wakeups;
      std::lock_guard lock(state->mutex);
      if (!waiter_->pending()) return;
      WaiterBase* w = waiter_.get();
      WaitList::list_of(w)->remove(w);
      if (abandon) {
        w->set_abandoned();
      } else {
        w->set_aborted();
        wakeups.add(waiter_);
      }
      state->after_cancel(wakeups);
    }
    if (abandon) waiter_->abandon();
  }

 private:
  std::weak_ptr<State> state_;
  std::shared_ptr<WaiterBase> waiter_;
};

// Suspends the calling coroutine on `state`. `enqueue(waiter, wakeups)` runs under state->mutex;
// it either resolves the waiter at once (adding it to `wakeups`) or links it into a wait list.
// State needs `mutex` and `after_cancel(Wakeups&)` (run under the mutex after a cancelled waiter
// left its list). Completes with the resolved value or throws operation_aborted.
template <class R, class State, class Enqueue>
boost::asio::awaitable<R> suspend(std::shared_ptr<State> state, Enqueue enqueue) {
  std::optional<R> result =
      co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, WaitSignature<R>>(
          [&state, &enqueue](auto handler) {
            auto slot = boost::asio::get_associated_cancellation_slot(handler);
            auto waiter = std::make_shared<WaiterImpl<decltype(handler), R>>(std::move(handler));
            // Before the waiter is published: once it is, another thread may resume the caller,
            // which then owns its slot again.
            if (slot.is_connected()) slot.template emplace<Canceller<State>>(state, waiter);
            Wakeups wakeups;
            std::lock_guard lock(state->mutex);
            enqueue(std::shared_ptr<Waiter<R>>(waiter), wakeups);
          },
          boost::asio::use_awaitable);
  co_return std::move(*result);
}

// Resolves `w` (taken from a list or not yet linked) with `value` and queues it for firing.
template <class R>
void resolve(std::shared_ptr<WaiterBase> w, R value, Wakeups& wakeups) {
  static_cast<Waiter<R>*>(w.get())->resolve(std::move(value));
  wakeups.add(std::move(w));
}

}  // namespace vornalith::rt::detail
