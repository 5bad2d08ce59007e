// Input through the portal's RemoteDesktop interface, and the Wayland input thread that routes
// each injection either to the portal session's task or to virtual devices.
//
// `send_input` runs inside the portal session task, one event at a time, each call awaited.
// `wayland_input` starts a Wayland input thread and returns its queue; the thread lives as long as
// some sender of that queue, across portal sessions, and answers on each injection's reply (or
// lets the session task or the virtual-input thread answer).
#pragma once

#include <sdbus-c++/sdbus-c++.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "bridge/input/injector.hpp"

namespace vornalith::bridge::remote_desktop {

inline constexpr char kInterface[] = "org.freedesktop.portal.RemoteDesktop";
inline constexpr char kNotShared[] = "the screen is not shared; view it to share it";

// Injects one event as RemoteDesktop calls on the session; stops at the first call that fails.
[[nodiscard]] std::optional<Error> send_input(sdbus::IProxy& remote_desktop,
                                              const sdbus::ObjectPath& session, std::uint32_t node,
                                              const vornalith::Input& event);

// How long a new session's devices are given to reach the windows after `add_devices`.
inline constexpr std::chrono::milliseconds kNewDevicesSettle{500};

// Sends events of no effect (a key of code 0 pressed and released, a pointer motion by nothing),
// which make the compositor add the session's keyboard and pointer to the seat now rather than at
// the first real event. Failures are ignored: they only cost that first event.
void add_devices(sdbus::IProxy& remote_desktop, const sdbus::ObjectPath& session);

// What the Wayland input thread uses of the live portal session.
struct LiveSession {
  // The session itself: holding it keeps the session alive; compared to tell sessions apart.
  std::shared_ptr<const void> session;
  // Input goes through the portal (a RemoteDesktop session), else through virtual devices on the
  // named output.
  bool through_portal = false;
  std::optional<std::string> output;
  // The shared screen's logical size.
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // Hands an injection to the session task, waiting while its queue is full; false when the task
  // has gone (the injection is then dropped unanswered).
  std::function<bool(input::Injection)> to_task;
};

struct Sessions {
  // The live session without starting one (and without marking it used), or its error.
  std::function<vornalith::Result<LiveSession>()> live;
  // Marks the live session used now.
  std::function<void()> touch;
  // Starts virtual devices; virtual_input::spawn unless a test says otherwise.
  std::function<vornalith::Result<input::WaylandQueue>(std::optional<std::string>, std::uint32_t,
                                                       std::uint32_t)>
      devices;
};

// Starts a Wayland input thread, or fails with kNotShared when no portal session is live.
vornalith::Result<input::WaylandQueue> wayland_input(Sessions sessions);

}  // namespace vornalith::bridge::remote_desktop
