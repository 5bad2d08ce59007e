// A headless GNOME desktop for the Wayland capture and portal tests: a session bus of its own
// (dbus-run-session) with PipeWire, WirePlumber (each started once the one before serves), mutter
// on a 1280 × 720 virtual monitor, and the desktop portal with its GNOME back end. The real
// ScreenCast and RemoteDesktop portals answer; nothing is a double.
//
// The stack runs in a process group of its own, which the fixture ends as a whole. While the
// object lives the test process's environment points at it: DBUS_SESSION_BUS_ADDRESS,
// WAYLAND_DISPLAY, XDG_RUNTIME_DIR, HOME and XDG_CONFIG_HOME (a private folder, where the bridge
// keeps its portal files).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sdbus-c++/sdbus-c++.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bridge/input/tests/environment.hpp"
#include "proto/tests/time_limits.hpp"

extern char** environ;

namespace vornalith::capture::testing_support {

// The whole content of a file; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline constexpr int kMutterWidth = 1280;
inline constexpr int kMutterHeight = 720;
// How long the whole stack may take to come up (before the time scale): PipeWire, mutter with its
// first frame on a software renderer, both portal processes and the bus's services.
inline constexpr std::chrono::seconds kMutterStart{60};

class MutterDesktop {
 public:
  MutterDesktop() {
    char folder[] = "/tmp/vornalith-mutter-XXXXXX";
    if (!::mkdtemp(folder)) return;
    folder_ = folder;
    const auto runtime = folder_ / "runtime";
    std::filesystem::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);
    std::filesystem::create_directories(folder_ / "home");
    socket_ = "wayland-vw-" + std::to_string(::getpid());
    // Services that the bus starts on demand (the permission store) take the bus's environment,
    // so everything is set before the bus starts.
    environment_.set("XDG_RUNTIME_DIR", runtime.string());
    environment_.set("HOME", (folder_ / "home").string());
    environment_.set("XDG_CONFIG_HOME", (folder_ / "config").string());
    environment_.set("XDG_CURRENT_DESKTOP", "GNOME");
    environment_.set("XDG_SESSION_TYPE", "wayland");
    environment_.set("GDK_BACKEND", "wayland");
    // The portal's dialogs are answered through the accessibility layer.
    environment_.unset("NO_AT_BRIDGE");
    environment_.unset("DISPLAY");
    environment_.unset("WAYLAND_DISPLAY");
    environment_.unset("DBUS_SESSION_BUS_ADDRESS");

    const test_time::Deadline start(kMutterStart);
    const long wait_seconds = std::chrono::ceil<std::chrono::seconds>(start.limit()).count();
    const auto script = folder_ / "stack.sh";
    std::ofstream(script)
        << "F='" << folder_.string() << "'\n"
        << "end=$(($(date +%s) + " << wait_seconds
        << "))\n"
        // up WHAT COMMAND...: waits until the command succeeds; past the limit it leaves WHAT in
        // the folder's "missing" file and the stack goes no further.
        << "up() { what=$1; shift; until \"$@\"; do\n"
        << "  if [ \"$(date +%s)\" -ge \"$end\" ]; then echo \"$what\" >\"$F/missing\"; exit 1; "
           "fi\n"
        << "  sleep 0.05; done; }\n"
        << "pipewire >\"$F/pipewire.log\" 2>&1 &\n"
        // WirePlumber gives up at once when PipeWire does not answer yet, and without it no stream
        // is ever linked to the screen: it starts once PipeWire's socket is there.
        << "up PipeWire test -S \"$XDG_RUNTIME_DIR/pipewire-0\"\n"
        << "wireplumber >\"$F/wireplumber.log\" 2>&1 &\n"
        << "up WirePlumber sh -c 'pw-cli ls Client 2>/dev/null | grep -q \"WirePlumber\"'\n"
        << "mutter --headless --wayland --no-x11 --sm-disable --virtual-monitor " << kMutterWidth
        << "x" << kMutterHeight << " --wayland-display=" << socket_
        << " >\"$F/mutter.log\" 2>&1 &\n"
        << "up mutter test -S \"$XDG_RUNTIME_DIR/" << socket_
        << "\"\n"
        // The portal's back end looks for the compositor's services once, when it starts; the
        // portal for its back end likewise.
        << "gdbus wait --session --timeout " << wait_seconds << " org.gnome.Mutter.ScreenCast\n"
        << "gdbus wait --session --timeout " << wait_seconds << " org.gnome.Mutter.RemoteDesktop\n"
        << "WAYLAND_DISPLAY=" << socket_
        << " /usr/libexec/xdg-desktop-portal-gnome >\"$F/xdpg.log\" 2>&1 &\n"
        << "gdbus wait --session --timeout " << wait_seconds
        << " org.freedesktop.impl.portal.desktop.gnome\n"
        << "/usr/libexec/xdg-desktop-portal >\"$F/xdp.log\" 2>&1 &\n"
        << "echo \"$DBUS_SESSION_BUS_ADDRESS\" >\"$F/bus.new\" && mv \"$F/bus.new\" \"$F/bus\"\n"
        << "wait\n";

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, (folder_ / "bus.log").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<std::string> argv{"dbus-run-session", "--", "sh", script.string()};
    std::vector<char*> args;
    for (auto& a : argv)
      args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawnp(&group_, args[0], &actions, &attributes, args.data(), environ) != 0)
      group_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (group_ <= 0) return;

    const auto deadline = start.at();
    while (std::chrono::steady_clock::now() < deadline &&
           !std::filesystem::exists(folder_ / "bus") &&
           !std::filesystem::exists(folder_ / "missing"))
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::string address;
    std::getline(std::ifstream(folder_ / "bus"), address);
    if (address.empty()) {
      std::string what;
      std::getline(std::ifstream(folder_ / "missing"), what);
      missing_ = (what.empty() ? "the session bus" : what) + ", " + start.report();
      return;
    }
    environment_.set("DBUS_SESSION_BUS_ADDRESS", address);
    environment_.set("WAYLAND_DISPLAY", socket_);
    // Ready once the portal and the compositor's screen-cast service are on the bus.
    try {
      auto bus = sdbus::createSessionBusConnection();
      auto daemon = sdbus::createProxy(*bus, "org.freedesktop.DBus", "/org/freedesktop/DBus");
      for (const char* name :
           {"org.gnome.Mutter.ScreenCast", "org.gnome.Mutter.RemoteDesktop",
            "org.freedesktop.impl.portal.desktop.gnome", "org.freedesktop.portal.Desktop"}) {
        bool owned = false;
        while (!owned && std::chrono::steady_clock::now() < deadline) {
          daemon->callMethod("NameHasOwner")
              .onInterface("org.freedesktop.DBus")
              .withArguments(std::string(name))
              .storeResultsTo(owned);
          if (!owned) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (!owned) {
          missing_ = std::string(name) + ", " + start.report();
          return;
        }
      }
    } catch (const sdbus::Error& e) {
      missing_ = e.getMessage();
      return;
    }
    ready_ = true;
  }

  ~MutterDesktop() {
    if (group_ > 0) {
      ::kill(-group_, SIGTERM);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
      while (::waitpid(group_, nullptr, WNOHANG) == 0 &&
             std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      // Whatever of the group is left (services the bus started) goes now; the folder is removed
      // once none of them can write into it any more.
      ::kill(-group_, SIGKILL);
      ::waitpid(group_, nullptr, WNOHANG);
      const auto gone = std::chrono::steady_clock::now() + std::chrono::seconds(3);
      while (::kill(-group_, 0) == 0 && std::chrono::steady_clock::now() < gone)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    environment_.restore();
    std::error_code ignored;
    if (folder_.empty()) return;
    // The document portal, which the desktop portal starts, mounts a file system in the runtime
    // folder and cannot unmount it once killed.
    ::umount2((folder_ / "runtime" / "doc").c_str(), MNT_DETACH);
    std::filesystem::remove_all(folder_, ignored);
  }
  MutterDesktop(const MutterDesktop&) = delete;
  MutterDesktop& operator=(const MutterDesktop&) = delete;

  bool ready() const { return ready_; }
  // What was not there when the desktop failed to come up, for the test's message.
  std::string why_not() const {
    return "the mutter desktop did not start (" + missing_ + "); its logs are in " +
           folder_.string();
  }
  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path config() const { return folder_ / "config"; }

  // Seeds the permission store with a ScreenCast choice for the virtual monitor under `token`, as
  // if the user had allowed sharing it before: a Start with that token then needs no dialog.
  void seed_screencast(const std::string& token) {
    auto bus = sdbus::createSessionBusConnection();
    auto store = sdbus::createProxy(*bus, "org.freedesktop.impl.portal.PermissionStore",
                                    "/org/freedesktop/impl/portal/PermissionStore");
    const std::int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    using StreamEntry = sdbus::Struct<std::uint32_t, std::uint32_t, sdbus::Variant>;
    std::vector<StreamEntry> streams{
        StreamEntry{0u, 1u, sdbus::Variant(std::string("MetaVendor:MetaVirtualMonitor:0x00"))}};
    sdbus::Struct<std::int64_t, std::int64_t, std::vector<StreamEntry>> inner{now, now, streams};
    sdbus::Struct<std::string, std::uint32_t, sdbus::Variant> data{std::string("GNOME"), 1u,
                                                                   sdbus::Variant(inner)};
    store->callMethod("SetValue")
        .onInterface("org.freedesktop.impl.portal.PermissionStore")
        .withArguments(std::string("screencast"), true, token, sdbus::Variant(data));
    store->callMethod("SetPermission")
        .onInterface("org.freedesktop.impl.portal.PermissionStore")
        .withArguments(std::string("screencast"), true, token, std::string(),
                       std::vector<std::string>{"yes"});
  }

  // Rotates the virtual monitor by a quarter turn (or back), which changes its size.
  void rotate(bool quarter) {
    auto bus = sdbus::createSessionBusConnection();
    auto config = sdbus::createProxy(*bus, "org.gnome.Mutter.DisplayConfig",
                                     "/org/gnome/Mutter/DisplayConfig");
    std::uint32_t serial = 0;
    auto call = config->createMethodCall("org.gnome.Mutter.DisplayConfig", "GetCurrentState");
    auto reply = config->callMethod(call);
    reply >> serial;
    using Monitor = sdbus::Struct<std::string, std::string, std::map<std::string, sdbus::Variant>>;
    using Logical = sdbus::Struct<std::int32_t, std::int32_t, double, std::uint32_t, bool,
                                  std::vector<Monitor>>;
    std::vector<Logical> layout{
        Logical{0, 0, 1.0, quarter ? 1u : 0u, true,
                std::vector<Monitor>{Monitor{
                    std::string("Meta-0"),
                    std::to_string(kMutterWidth) + "x" + std::to_string(kMutterHeight) + "@60.000",
                    {}}}}};
    config->callMethod("ApplyMonitorsConfig")
        .onInterface("org.gnome.Mutter.DisplayConfig")
        .withArguments(serial, std::uint32_t{1}, layout, std::map<std::string, sdbus::Variant>{});
  }

 private:
  std::filesystem::path folder_;
  std::string socket_;
  pid_t group_ = -1;
  bool ready_ = false;
  std::string missing_;
  ::vornalith::bridge::input::testing::ScopedEnvironment environment_;
};

}  // namespace vornalith::capture::testing_support
