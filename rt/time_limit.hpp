// A time limit on one wait that costs no exception when the wait finishes in time.
//
// rt::with_timeout (select.hpp) cancels whichever of the operation and its timer loses, and a
// cancelled wait ends by unwinding an exception through its frames: on a request answered in time
// that is the timer, every time. `within` abandons the loser instead (Losers::kAbandon): the timer
// when the operation finishes first, the operation when the limit passes first. So `op` should be
// a single wait of the runtime kit, or an operation whose code after a wait has nothing to do
// when it is abandoned (its destructors still run); a wait in anything else (a socket, a nested
// Select) is cancelled as usual.
//
//   auto reply = co_await rt::within(slot.receiver().recv(), kReplyLimit);
#pragma once

#include "rt/select.hpp"
#include "rt/timer.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <optional>
#include <utility>

namespace vornalith::rt {

// `op`'s result; throws system_error(timed_out) when `limit` passes first, unless `op` had
// already taken its item by then, whose result is returned. Exceptions from `op` pass through.
template <class T, class Rep, class Period>
boost::asio::awaitable<T> within(boost::asio::awaitable<T> op,
                                 std::chrono::duration<Rep, Period> limit) {
  Select<T, void> race(Losers::kAbandon);
  auto timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit);
  auto first =
      co_await race.wait([&op] { return std::move(op); }, [timeout] { return sleep_for(timeout); });
  std::optional<typename Select<T, void>::Result> done;
  if (first.index() == 0) {
    done = std::move(first);
  } else {
    done = race.take_branch(0);
  }
  if (done) {
    if constexpr (std::is_void_v<T>) {
      co_return;
    } else {
      co_return std::move(std::get<0>(*done));
    }
  }
  throw boost::system::system_error(boost::asio::error::timed_out, "within");
}

}  // namespace vornalith::rt
