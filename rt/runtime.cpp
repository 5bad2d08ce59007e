#include "rt/runtime.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <cstdio>

namespace vornalith::rt {

bool is_cancellation(std::exception_ptr failure) {
  if (!failure) return false;
  try {
    std::rethrow_exception(failure);
  } catch (const boost::system::system_error& e) {
    return e.code() == boost::asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

void report_task_failure(std::exception_ptr failure) {
  if (!failure || is_cancellation(failure)) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "task failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "task failed: unknown exception\n");
  }
}

Runtime::Runtime(std::size_t threads) : context_(), work_(context_.get_executor()) {
  if (threads == kDefaultThreads) threads = std::max(1u, std::thread::hardware_concurrency());
  workers_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    workers_.emplace_back([this] { context_.run(); });
  }
}

Runtime::~Runtime() {
  stop();
  join();
}

void Runtime::stop() {
  work_.reset();
  context_.stop();
}

void Runtime::join() {
  for (auto& w : workers_) {
    if (w.joinable()) w.join();
  }
}

}  // namespace vornalith::rt
