#include "bridge/capture/linux/remote_desktop.hpp"

#include <cstdio>
#include <map>
#include <system_error>
#include <thread>

#include "bridge/capture/linux/virtual_input.hpp"
#include "bridge/input/key_codes.hpp"
#include "bridge/input/keysyms.hpp"
#include "proto/json/writer.hpp"

namespace vornalith::bridge::remote_desktop {

namespace {

constexpr std::int32_t kPortalButtonLeft = 272;
constexpr std::int32_t kPortalButtonRight = 273;
constexpr std::int32_t kPortalButtonMiddle = 274;
constexpr std::uint32_t kPortalAxisVertical = 0;
constexpr std::uint32_t kPortalAxisHorizontal = 1;

using Options = std::map<std::string, sdbus::Variant>;

std::string error_text(const sdbus::Error& e) {
  std::string text = e.getName();
  if (!e.getMessage().empty()) text += ": " + e.getMessage();
  return text;
}

// One RemoteDesktop call with the session and empty options first.
template <class... Args>
std::optional<Error> call(sdbus::IProxy& proxy, const char* method,
                          const sdbus::ObjectPath& session, const Args&... args) {
  try {
    proxy.callMethod(method).onInterface(kInterface).withArguments(session, Options{}, args...);
  } catch (const sdbus::Error& e) {
    return Error(error_text(e)).context(std::string("RemoteDesktop.") + method);
  }
  return std::nullopt;
}

std::optional<Error> type_text(sdbus::IProxy& proxy, const sdbus::ObjectPath& session,
                               std::string_view text) {
  for (std::uint32_t keysym : input::text_keysyms(text)) {
    const auto sym = static_cast<std::int32_t>(keysym);
    if (auto error = call(proxy, "NotifyKeyboardKeysym", session, sym, std::uint32_t{1}))
      return error;
    if (auto error = call(proxy, "NotifyKeyboardKeysym", session, sym, std::uint32_t{0}))
      return error;
  }
  return std::nullopt;
}

void run_wayland_input(Sessions sessions, ThreadReceiver<input::Injection> injections) {
  // Virtual devices made for one session; a new session gets new ones on first use.
  std::weak_ptr<const void> devices_for;
  std::optional<input::WaylandQueue> devices;
  auto answer = [](input::Injection& injection, const Error& error) {
    (void)injection.reply.try_send(input::InjectionReply{error.joined()});
  };

  while (auto injection = injections.recv()) {
    vornalith::Result<LiveSession> live = sessions.live();
    if (!live) {
      devices.reset();
      devices_for.reset();
      answer(*injection, live.error());
      continue;
    }
    if (sessions.touch) sessions.touch();
    LiveSession& session = live.value();
    if (session.through_portal) {
      (void)session.to_task(std::move(*injection));
      continue;
    }
    const bool same = devices && !devices_for.expired() &&
                      !devices_for.owner_before(session.session) &&
                      !session.session.owner_before(devices_for);
    if (!same) {
      auto started = sessions.devices(session.output, session.width, session.height);
      if (!started) {
        answer(*injection, started.error());
        continue;
      }
      devices.emplace(std::move(started).value());
      devices_for = session.session;
    }
    if (!devices->send(std::move(*injection))) {
      devices.reset();
      devices_for.reset();
    }
  }
}

}  // namespace

std::optional<Error> send_input(sdbus::IProxy& remote_desktop, const sdbus::ObjectPath& session,
                                std::uint32_t node, const vornalith::Input& event) {
  return std::visit(
      [&](const auto& e) -> std::optional<Error> {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, vornalith::input::Move>) {
          // Stream coordinates as received; only negatives are raised to 0.
          const double x = e.x < 0 ? 0.0 : e.x;
          const double y = e.y < 0 ? 0.0 : e.y;
          return call(remote_desktop, "NotifyPointerMotionAbsolute", session, node, x, y);
        } else if constexpr (std::is_same_v<E, vornalith::input::Button>) {
          const std::int32_t code = e.button == Button::kLeft    ? kPortalButtonLeft
                                    : e.button == Button::kRight ? kPortalButtonRight
                                                                 : kPortalButtonMiddle;
          return call(remote_desktop, "NotifyPointerButton", session, code,
                      std::uint32_t{e.down ? 1u : 0u});
        } else if constexpr (std::is_same_v<E, vornalith::input::Scroll>) {
          if (e.dy != 0) {
            if (auto error = call(remote_desktop, "NotifyPointerAxisDiscrete", session,
                                  kPortalAxisVertical, e.dy))
              return error;
          }
          if (e.dx != 0)
            return call(remote_desktop, "NotifyPointerAxisDiscrete", session, kPortalAxisHorizontal,
                        e.dx);
          return std::nullopt;
        } else if constexpr (std::is_same_v<E, vornalith::input::Key>) {
          auto code = input::evdev(e.key);
          if (!code) {
            std::string quoted;
            json::append_string(quoted, e.key);
            std::fprintf(stderr, "input: unknown key %s\n", quoted.c_str());
            return std::nullopt;
          }
          return call(remote_desktop, "NotifyKeyboardKeycode", session,
                      static_cast<std::int32_t>(*code), std::uint32_t{e.down ? 1u : 0u});
        } else {
          return type_text(remote_desktop, session, e.text);
        }
      },
      event);
}

void add_devices(sdbus::IProxy& remote_desktop, const sdbus::ObjectPath& session) {
  // mutter adds a remote-desktop session's keyboard and pointer to the seat at their first event,
  // and a window binds a device only once it has seen the seat gain it: that first event reaches
  // no window. Key code 0 has no symbol in any keymap and a motion by (0, 0) moves nothing.
  (void)call(remote_desktop, "NotifyKeyboardKeycode", session, std::int32_t{0}, std::uint32_t{1});
  (void)call(remote_desktop, "NotifyKeyboardKeycode", session, std::int32_t{0}, std::uint32_t{0});
  (void)call(remote_desktop, "NotifyPointerMotion", session, 0.0, 0.0);
}

vornalith::Result<input::WaylandQueue> wayland_input(Sessions sessions) {
  if (!sessions.live || !sessions.live()) return Error(kNotShared);
  if (!sessions.devices) sessions.devices = virtual_input::spawn;
  auto [sender, receiver] = thread_channel<input::Injection>(input::kInjectionCapacity);
  try {
    std::thread([sessions = std::move(sessions), injections = std::move(receiver)]() mutable {
      run_wayland_input(std::move(sessions), std::move(injections));
    }).detach();
  } catch (const std::system_error&) {
    return Error("failed to spawn thread");
  }
  return std::move(sender);
}

}  // namespace vornalith::bridge::remote_desktop
