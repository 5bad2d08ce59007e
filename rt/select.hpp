// Waiting for the first of several branches, and per-operation time-outs.
//
//   rt::Select<std::optional<Command>, std::optional<Packet>, void> select;
//   for (;;) {
//     auto ready = co_await select.wait([&] { return commands.recv(); },
//                                       rt::when(backlog.empty(), [&] { return packets.recv(); }),
//                                       [&] { return sleep_until(deadline); });
//     switch (ready.index()) { case 0: ... std::get<0>(ready) ... }
//   }
//
// A branch is a callable that returns an asio::awaitable, or std::optional of one (std::nullopt,
// as made by rt::when(false, ...), skips it for this wait). wait() starts every enabled branch,
// from a randomly chosen one each time, and once one finishes cancels the others (terminal
// cancellation) and waits for them to settle. A branch that had already taken its item when the
// cancellation reached it keeps its result in the Select, and the next wait() returns such kept
// results first (again from a random start among them) before starting anything. So no item a
// branch took is lost while the Select lives; its kept results are dropped with it.
//
// Branches run on a strand of the caller's executor (the caller's own, when it runs on one), one
// at a time, so they may share the caller's objects; the caller is suspended meanwhile. A branch
// that ends with an exception other than operation_aborted has that exception as its result:
// wait() rethrows it when it picks it.
// If the caller itself is cancelled, the branches are cancelled, and wait() returns a kept result
// if any branch finished anyway, or throws operation_aborted.
//
// A Select made with Losers::kAbandon abandons the branches that lose instead: one that waits in a
// primitive of rt/ (queue, oneshot, watch, notify, semaphore, task set, sleep_until) is not
// resumed at all; its coroutine frames are destroyed, so their destructors run but no code after
// the wait, and no exception is thrown (an exception per lost branch would cost more than most
// waits). A branch waiting in anything else (a socket) is cancelled as usual. Abandoning suits
// branches that are a single wait, or whose code after a wait has nothing to do on cancellation.
//
// Branches should be operations whose cancellation loses nothing (everything in rt/, socket
// reads and waits, timers). One Select serves one task, one wait() at a time. A queue read through
// a Select should be read only through it (or after take_branch()): a kept item is older than the
// items still queued.
#pragma once

#include "rt/runtime.hpp"
#include "rt/strand.hpp"
#include "rt/timer.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <exception>
#include <optional>
#include <span>
#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

namespace vornalith::rt {

template <class R>
using SelectValue = std::conditional_t<std::is_void_v<R>, std::monostate, R>;

// The branch `make` when `condition` holds, otherwise a skipped branch.
template <class F>
std::optional<F> when(bool condition, F make) {
  if (!condition) return std::nullopt;
  return std::optional<F>(std::move(make));
}

namespace detail {

// The executor a Select's branches run on: a strand.
using SelectStrand = boost::asio::any_io_executor;

// Runs the present bodies on `strand`, starting with bodies[first] and going round; when the first
// of them finishes, cancels the rest; completes when all have finished.
boost::asio::awaitable<void> race(const SelectStrand& strand,
                                  std::span<std::optional<boost::asio::awaitable<void>>> bodies,
                                  std::size_t first, bool abandon);

// A uniformly chosen index below `n` from a per-thread generator.
std::size_t random_index(std::size_t n);

template <class F>
bool enabled(const F&) {
  return true;
}
template <class F>
bool enabled(const std::optional<F>& f) {
  return f.has_value();
}
template <class F>
auto start(F& f) {
  return f();
}
template <class F>
auto start(std::optional<F>& f) {
  return (*f)();
}

}  // namespace detail

// How a Select stops the branches that lose a wait.
enum class Losers { kCancel, kAbandon };

template <class... Rs>
class Select {
 public:
  static constexpr std::size_t kBranches = sizeof...(Rs);
  // Alternative i holds branch i's value (std::monostate for a void branch).
  using Result = std::variant<SelectValue<Rs>...>;

  explicit Select(Losers losers = Losers::kCancel) : abandon_(losers == Losers::kAbandon) {}
  Select(const Select&) = delete;
  Select& operator=(const Select&) = delete;

  template <class... Fs>
  requires(sizeof...(Fs) == kBranches) boost::asio::awaitable<Result> wait(Fs... branches) {
    std::array<bool, kBranches> on{detail::enabled(branches)...};
    for (std::size_t i = 0; i < kBranches; ++i)
      on[i] = on[i] && !disabled_[i];
    if (auto kept = take(on)) co_return std::move(*kept);
    bool any = false;
    for (bool b : on)
      any = any || b;
    if (!any) throw std::invalid_argument("select: no branch to wait on");
    if (!strand_) {
      // A caller on a strand already runs one handler at a time: its branches share that strand.
      auto executor = co_await boost::asio::this_coro::executor;
      strand_.emplace(is_strand(executor) ? executor : rt::make_strand(executor));
    }

    std::array<std::optional<boost::asio::awaitable<void>>, kBranches> bodies;
    start_all(on, bodies, std::index_sequence_for<Rs...>{}, branches...);
    co_await detail::race(*strand_, bodies, detail::random_index(kBranches), abandon_);
    if (auto kept = take(on)) co_return std::move(*kept);
    throw boost::system::system_error(boost::asio::error::operation_aborted, "select");
  }

  // Skips branch `i` in every later wait(), for example once its queue has ended. A result it
  // already kept stays until the Select is destroyed.
  void disable(std::size_t i) { disabled_[i] = true; }

  // Takes a kept result of an enabled branch, if any, from a random start. Rethrows a kept failure.
  std::optional<Result> take(const std::array<bool, kBranches>& on) {
    std::size_t first = detail::random_index(kBranches);
    for (std::size_t k = 0; k < kBranches; ++k) {
      std::size_t i = (first + k) % kBranches;
      if (!on[i]) continue;
      if (auto failure = std::exchange(failures_[i], nullptr)) std::rethrow_exception(failure);
      if (results_[i]) return std::exchange(results_[i], std::nullopt);
    }
    return std::nullopt;
  }

  // Like take(), but branch `i` first and without randomness.
  std::optional<Result> take_branch(std::size_t i) {
    if (auto failure = std::exchange(failures_[i], nullptr)) std::rethrow_exception(failure);
    return std::exchange(results_[i], std::nullopt);
  }

 private:
  template <std::size_t... Is, class... Fs>
  void start_all(const std::array<bool, kBranches>& on,
                 std::array<std::optional<boost::asio::awaitable<void>>, kBranches>& bodies,
                 std::index_sequence<Is...>, Fs&... branches) {
    (start_one<Is>(on[Is], bodies[Is], branches), ...);
  }

  template <std::size_t I, class F>
  void start_one(bool on, std::optional<boost::asio::awaitable<void>>& body, F& branch) {
    if (on) body.emplace(run<I>(detail::start(branch)));
  }

  template <std::size_t I, class A>
  boost::asio::awaitable<void> run(A op) {
    try {
      if constexpr (std::is_void_v<std::tuple_element_t<I, std::tuple<Rs...>>>) {
        co_await std::move(op);
        results_[I].emplace(std::in_place_index<I>);
      } else {
        results_[I].emplace(std::in_place_index<I>, co_await std::move(op));
      }
    } catch (...) {
      auto failure = std::current_exception();
      if (is_cancellation(failure)) throw;
      failures_[I] = failure;
    }
  }

  std::array<std::optional<Result>, kBranches> results_;
  std::array<std::exception_ptr, kBranches> failures_;
  std::array<bool, kBranches> disabled_{};
  bool abandon_;
  std::optional<detail::SelectStrand> strand_;
};

namespace detail {

// `op` raced against a timer of `limit`, its losers treated as `losers` says. The operation's own
// outcome wins over the timer whenever it has one; otherwise system_error(timed_out) is thrown,
// with `what` as its text.
template <class T>
boost::asio::awaitable<T> race_with_limit(boost::asio::awaitable<T> op,
                                          std::chrono::steady_clock::duration limit,
                                          Losers losers, const char* what) {
  Select<T, void> race(losers);
  auto first =
      co_await race.wait([&op] { return std::move(op); }, [limit] { return sleep_for(limit); });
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
  throw boost::system::system_error(boost::asio::error::timed_out, what);
}

}  // namespace detail

// Runs `op` with a time limit. When the limit passes first, `op` is cancelled (terminal) and the
// call throws system_error(timed_out); but if `op` had already finished or took its item before
// the cancellation reached it, its result is returned. Exceptions from `op` pass through.
template <class T, class Rep, class Period>
boost::asio::awaitable<T> with_timeout(boost::asio::awaitable<T> op,
                                       std::chrono::duration<Rep, Period> limit) {
  return detail::race_with_limit(
      std::move(op), std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit),
      Losers::kCancel, "with_timeout");
}

}  // namespace vornalith::rt
