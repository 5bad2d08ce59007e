// Awaiting an operation that must run on another strand, such as the one that owns a socket.
//
//   auto failure = co_await rt::run_on(connection_strand, write_frames(stream, frames));
//
// It stands in for `co_await asio::co_spawn(strand, op, asio::use_awaitable)`. In the Asio we
// build with (Boost 1.81), that co_spawn forwards the caller's cancellation by posting a raw
// pointer to a signal kept in the caller's cancellation slot: when the caller is cancelled just as
// the operation completes, the caller resumes, its slot is cleared and the signal freed, and the
// posted emission then runs on the strand against freed memory. Here the emission shares the
// signal's ownership, and one that reaches the strand after the operation has ended is dropped.
//
// Cancelling the caller cancels the operation the same way (on its strand, with the caller's
// cancellation type); the caller still waits for the operation to end and gets its value or its
// exception. `strand` must run one handler at a time (a strand, or a one-thread context).
#pragma once

#include <exception>
#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vornalith::rt {

namespace detail {

// Shared by the operation's completion and every emission on its way to the strand.
struct RunOnState {
  boost::asio::cancellation_signal signal;
  // Set on the strand when the operation has ended; read there by emissions.
  bool ended = false;
};

// Sits in the caller's cancellation slot.
class RunOnCanceller {
 public:
  RunOnCanceller(std::shared_ptr<RunOnState> state, boost::asio::any_io_executor strand)
      : state_(std::move(state)), strand_(std::move(strand)) {}

  void operator()(boost::asio::cancellation_type type) {
    boost::asio::post(strand_, [state = state_, type] {
      if (!state->ended) state->signal.emit(type);
    });
  }

 private:
  std::shared_ptr<RunOnState> state_;
  boost::asio::any_io_executor strand_;
};

template <class T>
struct RunOnSignature {
  using type = void(std::exception_ptr, T);
};
template <>
struct RunOnSignature<void> {
  using type = void(std::exception_ptr);
};

}  // namespace detail

template <class T>
boost::asio::awaitable<T> run_on(boost::asio::any_io_executor strand,
                                 boost::asio::awaitable<T> op) {
  using Signature = typename detail::RunOnSignature<T>::type;
  auto initiate = [strand](auto handler, boost::asio::awaitable<T> op) {
    auto state = std::make_shared<detail::RunOnState>();
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.template emplace<detail::RunOnCanceller>(state, strand);
    auto caller = boost::asio::get_associated_executor(handler);
    // The completion has no executor of its own, so co_spawn runs it on the strand, where
    // `ended` is kept; the caller is then resumed on its own executor.
    auto done = [state, caller, handler = std::move(handler)](std::exception_ptr failure,
                                                              auto... value) mutable {
      state->ended = true;
      boost::asio::dispatch(
          caller, [handler = std::move(handler), failure, ... value = std::move(value)]() mutable {
            std::move(handler)(failure, std::move(value)...);
          });
    };
    boost::asio::co_spawn(
        strand, std::move(op),
        boost::asio::bind_cancellation_slot(state->signal.slot(), std::move(done)));
  };
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, Signature>(
      std::move(initiate), boost::asio::use_awaitable, std::move(op));
}

}  // namespace vornalith::rt
