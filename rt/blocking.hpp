// Blocking work (a file written whole, an outside program waited for) on a thread of its own, so
// that the runtime's workers never wait on it:
//
//   auto write = [&] { return write_file(path, bytes); };
//   auto written = co_await rt::run_blocking(std::move(write));
//
// (The work is a named local, not a temporary in the co_await's arguments: GCC 12 destroys some
// of those twice.)
//
// The caller is woken through a oneshot, which keeps the caller's context alive until the waking
// thread is done with it: a program whose last step this was may end at once. If the caller is
// cancelled the work still runs to its end, and its result is dropped.
#pragma once

#include "rt/oneshot.hpp"

#include <boost/asio/awaitable.hpp>

#include <thread>
#include <type_traits>
#include <utility>

namespace vornalith::rt {

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(F work) {
  using T = std::invoke_result_t<F&>;
  // No structured bindings in coroutines: GCC 12 miscompiles some.
  auto channel = oneshot<T>();
  auto finished = std::move(channel.second);
  std::thread([work = std::move(work), done = std::move(channel.first)]() mutable {
    (void)std::move(done).send(work());
  }).detach();
  auto result = co_await finished.recv();
  // The thread sends before it ends; only a failure to start it could drop the sender.
  co_return std::move(*result);
}

}  // namespace vornalith::rt
