// A single-threaded io_context that tests step by hand: start coroutines, run whatever is ready,
// cancel one at a chosen await point, look at how each ended.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>

namespace vornalith::rt::testing {

template <class T>
struct Outcome {
  bool done = false;
  std::conditional_t<std::is_void_v<T>, std::optional<bool>, std::optional<T>> value;
  std::exception_ptr error;
  boost::asio::cancellation_signal signal;

  bool running() const { return !done; }
  bool aborted() const {
    if (!error) return false;
    try {
      std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
      return e.code() == boost::asio::error::operation_aborted;
    } catch (...) {
      return false;
    }
  }
  // Emitted from the test thread while the loop is not running, so always where the task runs.
  void cancel() { signal.emit(boost::asio::cancellation_type::terminal); }
};

class Loop {
 public:
  template <class T>
  std::shared_ptr<Outcome<T>> start(boost::asio::awaitable<T> task) {
    auto outcome = std::make_shared<Outcome<T>>();
    boost::asio::co_spawn(io_, wrap(std::move(task), outcome),
                          boost::asio::bind_cancellation_slot(outcome->signal.slot(),
                                                              [outcome](std::exception_ptr e) {
                                                                outcome->done = true;
                                                                outcome->error = e;
                                                              }));
    settle();
    return outcome;
  }

  // Runs every handler that is ready, and those they make ready, without blocking.
  void settle() {
    io_.restart();
    io_.poll();
  }

  // Runs until no work is left (timers included).
  void run() {
    io_.restart();
    io_.run();
  }

  boost::asio::io_context& io() { return io_; }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }

 private:
  template <class T>
  static boost::asio::awaitable<void> wrap(boost::asio::awaitable<T> task,
                                           std::shared_ptr<Outcome<T>> outcome) {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      outcome->value = true;
    } else {
      outcome->value.emplace(co_await std::move(task));
    }
  }

  boost::asio::io_context io_;
};

}  // namespace vornalith::rt::testing
