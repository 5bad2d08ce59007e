// Tasks that can be aborted and awaited: one at a time (Task) or as a group (TaskSet).
//
//   rt::TaskSet tasks(executor);
//   tasks.spawn(receive_loop(socket, packets));
//   ...
//   co_await tasks.shutdown();   // abort every task and wait until each has finished
//
// Every task runs on a strand of its own, made from the executor it is spawned on (so a strand
// given by an owner whose sockets the task shares still serialises it with that owner). Aborting
// posts a terminal cancellation to that strand: the task's current await ends with
// operation_aborted, and so does every later one (Asio's throw_if_cancelled default). A task that
// catches that error and returns normally is a finished task like any other.
//
// Thread-safety: Task and TaskSet may be used from any thread, by one caller at a time each.
#pragma once

#include "rt/detail/waiter.hpp"
#include "rt/runtime.hpp"
#include "rt/strand.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace vornalith::rt {

namespace detail {

// The parts of a spawned task that abort() and the completion share.
class TaskCore {
 public:
  explicit TaskCore(const boost::asio::any_io_executor& executor)
      : strand_(rt::make_strand(executor)) {}

  const boost::asio::any_io_executor& strand() const { return strand_; }
  boost::asio::cancellation_slot slot() { return signal_.slot(); }

  // The signal may only be emitted where the task runs, so the abort travels through its strand.
  static void abort(const std::shared_ptr<TaskCore>& core);

 private:
  boost::asio::any_io_executor strand_;
  boost::asio::cancellation_signal signal_;
};

template <class T>
class TaskState : public TaskCore {
 public:
  using TaskCore::TaskCore;

  std::mutex mutex;
  void after_cancel(Wakeups&) {}

  // Under `mutex`.
  void finish(std::exception_ptr failure, Wakeups& wakeups) {
    finished = true;
    this->failure = failure;
    while (!joiners.empty())
      resolve(joiners.pop_front(), true, wakeups);
  }

  bool finished = false;
  std::exception_ptr failure;
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
  WaitList joiners;
};

}  // namespace detail

// A handle to one spawned task. Destroying the handle aborts the task unless detach() was called.
template <class T = void>
class Task {
 public:
  Task(Task&&) noexcept = default;
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      abort();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Task() { abort(); }

  // Asks the task to stop; returns at once. Has no effect on a finished task.
  void abort() {
    if (state_) detail::TaskCore::abort(state_);
  }

  // Lets the task run on without this handle.
  void detach() { state_.reset(); }

  bool is_finished() const {
    std::lock_guard lock(state_->mutex);
    return state_->finished;
  }

  // Waits for the task to finish; returns its value or rethrows what ended it (operation_aborted
  // after an abort). The value can be taken once.
  boost::asio::awaitable<T> join() {
    co_await detail::suspend<bool>(state_,
                                   [state = state_.get()](auto w, detail::Wakeups& wakeups) {
                                     if (state->finished) {
                                       detail::resolve(std::move(w), true, wakeups);
                                     } else {
                                       state->joiners.push_back(std::move(w));
                                     }
                                   });
    std::lock_guard lock(state_->mutex);
    if (state_->failure) std::rethrow_exception(state_->failure);
    if constexpr (!std::is_void_v<T>) co_return std::move(*state_->value);
  }

 private:
  template <class U, class Executor>
  friend Task<U> spawn_task(const Executor& executor, boost::asio::awaitable<U> task);
  explicit Task(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::TaskState<T>> state_;
};

// Starts `task` on a strand of `executor` and returns its handle.
template <class T, class Executor>
Task<T> spawn_task(const Executor& executor, boost::asio::awaitable<T> task) {
  auto state = std::make_shared<detail::TaskState<T>>(boost::asio::any_io_executor(executor));
  auto body = [](boost::asio::awaitable<T> task,
                 std::shared_ptr<detail::TaskState<T>> state) -> boost::asio::awaitable<void> {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
    } else {
      auto value = co_await std::move(task);
      std::lock_guard lock(state->mutex);
      state->value.emplace(std::move(value));
    }
  };
  boost::asio::co_spawn(
      state->strand(), body(std::move(task), state),
      boost::asio::bind_cancellation_slot(state->slot(), [state](std::exception_ptr failure) {
        detail::Wakeups wakeups;
        std::lock_guard lock(state->mutex);
        state->finish(failure, wakeups);
      }));
  return Task<T>(std::move(state));
}

// A group of tasks that are aborted and awaited together. Destroying the set aborts every task in
// it without waiting; use shutdown() to wait as well. Failures (exceptions other than
// operation_aborted) go to the set's FailureHandler as each task ends; finished tasks leave the
// set.
class TaskSet {
 public:
  explicit TaskSet(boost::asio::any_io_executor executor,
                   FailureHandler on_failure = report_task_failure);
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  ~TaskSet();

  // Runs `task` on a strand of the set's executor.
  void spawn(boost::asio::awaitable<void> task);
  // Runs `task` on a strand of `executor`, for example an owner's strand.
  void spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task);

  void abort_all();
  // Completes once no task is left in the set (at once if it is empty). Tasks spawned meanwhile
  // are waited for too.
  boost::asio::awaitable<void> join_all();
  // abort_all(), then join_all().
  boost::asio::awaitable<void> shutdown();

  std::size_t size() const;

  struct State;

 private:
  boost::asio::any_io_executor executor_;
  std::shared_ptr<State> state_;
};

}  // namespace vornalith::rt
