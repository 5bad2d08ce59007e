// A headless sway for the Wayland input tests, with a GTK window that records what it receives.
// sway refuses to run as root, so it runs in a user namespace of its own; the test's process
// talks to it through the socket in a private runtime folder. WAYLAND_DISPLAY, XDG_RUNTIME_DIR and
// the renderer settings point at it while the object lives.
#pragma once

#include <dirent.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "bridge/input/tests/desktop_support.hpp"
#include "bridge/input/tests/environment.hpp"
#include "proto/tests/time_limits.hpp"

namespace vornalith::bridge::virtual_input::testing {

using input::testing::Child;

inline constexpr char kSwayOutput[] = "HEADLESS-1";
// How long sway may take to make its sockets (before the time scale).
inline constexpr std::chrono::seconds kSwayStart{20};

class Sway {
 public:
  Sway() {
    char folder[] = "/tmp/vornalith-sway-XXXXXX";
    if (!mkdtemp(folder)) return;
    folder_ = folder;
    std::ofstream(folder_ / "sway.conf")
        << "xwayland disable\n"
        << "output " << kSwayOutput << " resolution 1280x720 position 0 0\n"
        << "default_border none\n";
    environment_.set("XDG_RUNTIME_DIR", folder_.string());
    environment_.set("WLR_BACKENDS", "headless");
    environment_.set("WLR_LIBINPUT_NO_DEVICES", "1");
    environment_.set("WLR_RENDERER", "pixman");
    environment_.set("GDK_BACKEND", "wayland");
    environment_.set("NO_AT_BRIDGE", "1");
    environment_.unset("DISPLAY");
    environment_.unset("WAYLAND_DISPLAY");
    sway_.emplace(
        std::vector<std::string>{"unshare", "--user", "--map-user=1000", "--map-group=1000", "sway",
                                 "-c", (folder_ / "sway.conf").string()},
        -1, (folder_ / "sway.log").string());
    // sway makes its Wayland socket once it is ready to serve clients, and its IPC socket (which
    // swaymsg needs) separately: wait for both.
    const test_time::Deadline start(kSwayStart);
    while (!start.passed() && (socket_.empty() || ipc_.empty())) {
      for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("wayland-") && !name.ends_with(".lock") && entry.is_socket())
          socket_ = name;
        if (name.starts_with("sway-ipc.")) ipc_ = entry.path().string();
      }
      if (socket_.empty() || ipc_.empty())
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!socket_.empty()) environment_.set("WAYLAND_DISPLAY", socket_);
    if (!ipc_.empty()) environment_.set("SWAYSOCK", ipc_);
  }

  ~Sway() {
    sway_.reset();
    environment_.restore();
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
  }

  bool ready() const { return !socket_.empty(); }

  // Runs swaymsg with the command; true when it succeeded.
  bool command(const std::string& command) {
    return std::system(("swaymsg -q '" + command + "'").c_str()) == 0;
  }

 private:
  std::filesystem::path folder_;
  std::string socket_;
  std::string ipc_;
  ::vornalith::bridge::input::testing::ScopedEnvironment environment_;
  std::optional<Child> sway_;
};

}  // namespace vornalith::bridge::virtual_input::testing
