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

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <utility>

namespace vornalith::rt {

// `op`'s result; throws system_error(timed_out) when `limit` passes first, unless `op` had
// already taken its item by then, whose result is returned. Exceptions from `op` pass through.
template <class T, class Rep, class Period>
boost::asio::awaitable<T> within(boost::asio::awaitable<T> op,
                                 std::chrono::duration<Rep, Period> limit) {
  return detail::race_with_limit(
      std::move(op), std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit),
      Losers::kAbandon, "within");
}

}  // namespace vornalith::rt
