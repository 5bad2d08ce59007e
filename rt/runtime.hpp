// The process's asynchronous runtime: one io_context run by a fixed set of worker threads, and
// detached task spawning with failure capture.
//
//   rt::Runtime runtime(rt::Runtime::kDefaultThreads);
//   return runtime.block_on(run_service(runtime.executor(), options));
//
// Thread-safety: every member may be called from any thread, except that block_on() and join()
// must not be called from one of the runtime's own workers (they would wait for themselves).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <exception>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace vornalith::rt {

// What happens to an exception that ends a task nobody awaits.
using FailureHandler = std::function<void(std::exception_ptr)>;

// Writes "task failed: " and the exception's text to standard error. An operation_aborted ending
// (the task was cancelled) is not a failure and writes nothing.
void report_task_failure(std::exception_ptr failure);

// True when `failure` is the operation_aborted error that a cancelled task ends with.
bool is_cancellation(std::exception_ptr failure);

class Runtime {
 public:
  // Zero picks one worker per hardware thread.
  static constexpr std::size_t kDefaultThreads = 0;

  explicit Runtime(std::size_t threads = kDefaultThreads);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Stops and joins the workers. Tasks still suspended are destroyed with the io_context.
  ~Runtime();

  boost::asio::any_io_executor executor() { return context_.get_executor(); }
  boost::asio::io_context& context() { return context_; }
  std::size_t threads() const { return workers_.size(); }

  // Runs `main` on the runtime and blocks the calling thread until it has finished; returns its
  // value or rethrows its exception. T must be default-constructible (an Asio co_spawn rule).
  template <class T>
  T block_on(boost::asio::awaitable<T> main) {
    std::promise<T> promise;
    auto result = promise.get_future();
    boost::asio::co_spawn(context_, std::move(main),
                          [&promise](std::exception_ptr e, auto... value) {
                            if (e) {
                              promise.set_exception(e);
                            } else {
                              promise.set_value(std::move(value)...);
                            }
                          });
    return result.get();
  }

  // Makes the workers return as soon as they finish their current handlers; queued and suspended
  // work stays unrun.
  void stop();
  // Waits for the workers to return (after stop()).
  void join();

 private:
  boost::asio::io_context context_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> workers_;
};

// Starts `task` on `executor`, detached: nothing awaits or aborts it. An exception that ends it
// goes to `on_failure`.
template <class Executor>
void spawn(const Executor& executor, boost::asio::awaitable<void> task,
           FailureHandler on_failure = report_task_failure) {
  boost::asio::co_spawn(executor, std::move(task),
                        [on_failure = std::move(on_failure)](std::exception_ptr e) {
                          if (e) on_failure(e);
                        });
}

}  // namespace vornalith::rt
