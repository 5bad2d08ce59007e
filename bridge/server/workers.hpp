// Short-lived worker threads that keep the request loop free while something takes long: a
// screenshot (which first waits for the input queued before it), an input check. Each sends
// exactly one event, waiting for room in the event queue. Started detached, never joined.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <system_error>
#include <thread>

#include "bridge/input/channel.hpp"
#include "bridge/input/input_thread.hpp"
#include "bridge/server/events.hpp"
#include "proto/bridge/request.hpp"

namespace vornalith::bridge {

// How long a screenshot waits for the input queued before it.
inline constexpr std::chrono::seconds kBarrierWait{30};
// How long an input check waits for the input thread's answer.
inline constexpr std::chrono::seconds kCheckWait{10};

inline constexpr char kBarrierRefused[] =
    "input queue is full; capture cannot establish input completion";

[[noreturn]] void spawn_failed(const std::system_error& error);

// Starts a detached thread; a thread that cannot be made stops the bridge at once.
template <class F>
void spawn(F&& work) {
  try {
    std::thread(std::forward<F>(work)).detach();
  } catch (const std::system_error& e) {
    spawn_failed(e);
  }
}

// The screenshot worker's whole job, on the calling thread.
void take_screenshot(EventSender events, std::optional<ThreadReceiver<std::monostate>> barrier,
                     const request::Screenshot& request);

// The event that answers screenshot `id` with its picture, or with an error when the picture is
// larger than one message may carry.
Outgoing screenshot_event(std::uint64_t id, Capture capture, Bytes png);

// The input-check worker's whole job, on the calling thread. `jobs` (the input thread's queue) is
// none with the test source.
void check_input(EventSender events, std::optional<ThreadSender<input::Job>> jobs,
                 std::uint64_t id);

}  // namespace vornalith::bridge
