// The injection back end of the input thread and the input check.
//
// The input thread holds one `Backend`: the X11 simulator, the queue to the Wayland input thread,
// the synthetic test source, or the error that prevented choosing one (kept to explain every later
// failure). `inject` turns one event into that back end's actions. What the back end needs of the
// capture side (the test source's pointer and page, the live portal session) comes in through
// `Platform`, which the bridge server fills in.
//
// Everything here runs on the input thread; `inject` on Wayland blocks until the Wayland side
// answers, without a time limit.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "bridge/input/channel.hpp"
#include "bridge/input/x11_input.hpp"
#include "base/error.hpp"
#include "proto/bridge/records.hpp"
#include "proto/doctor.hpp"
#include "proto/input.hpp"

namespace vornalith::bridge::input {

// A scroll may move at most this many lines on each axis.
inline constexpr std::int32_t kMaxScrollLines = 100;
// The Wayland input thread's queue and the virtual devices' queue.
inline constexpr std::size_t kInjectionCapacity = 32;

// Why one event failed. With `outcome` set it is an OperationError (the message alone is
// reported); otherwise a plain error, reported as "rejected" with its causes.
struct InjectError {
  Error error;
  std::optional<OperationError::Outcome> outcome;

  static InjectError plain(Error error) { return {std::move(error), std::nullopt}; }
  static InjectError unknown(std::string message) {
    return {Error(std::move(message)), OperationError::Outcome::kUnknown};
  }
  // The form the service sees.
  OperationError operation() const;
};

// nullopt: the event was injected.
using Injected = std::optional<InjectError>;

// What the Wayland side answers for one injection: nullopt for success, else the error text.
struct InjectionReply {
  std::optional<std::string> error;
};

// One event on its way to the Wayland input thread; whoever handles it answers on `reply`.
struct Injection {
  vornalith::Input input;
  ThreadSender<InjectionReply> reply;
};

using WaylandQueue = ThreadSender<Injection>;

// What the input side uses of the capture side.
struct Platform {
  // The bridge runs on its synthetic test source (--test-source).
  bool test_source = false;
  // The current screen, compared with an input job's screen.
  std::function<vornalith::Result<Screen>()> screen;
  // The test source's pointer position and page scrolling.
  std::function<void(std::int32_t x, std::int32_t y)> test_pointer;
  std::function<std::optional<Error>(std::int32_t lines)> test_scroll;
  // Starts a Wayland input thread for the live portal session and returns its queue.
  std::function<vornalith::Result<WaylandQueue>()> wayland_input;
};

struct TestBackend {};

using Backend = std::variant<Error, std::unique_ptr<X11Input>, WaylandQueue, TestBackend>;

// Chooses the back end: the test source, Wayland when WAYLAND_DISPLAY is set (to anything), else
// X11 on DISPLAY.
Backend injector(const Platform& platform);

// On Wayland, replaces a stored error by a working back end once the screen is shared.
void reattach(Backend& backend, const Platform& platform);

// Injects one event. On Wayland, a vanished input thread turns the back end into an error.
Injected inject(Backend& backend, const Platform& platform, const vornalith::Input& event);

// Injects a whole job at once where the back end can: on X11, a job of pointer moves and button
// presses and releases, checked with one round trip instead of one per event. Each event's outcome
// is what `inject` would have given it; nothing when the job has to go event by event.
std::optional<std::vector<Injected>> inject_pointer_run(Backend& backend,
                                                        const std::vector<vornalith::Input>& events);

// The doctor's input check.
Check check(Backend& backend);

}  // namespace vornalith::bridge::input
