// Child processes the capture tests start: an X server, sound servers, helpers. Each is killed
// by its pid when the test ends.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "proto/tests/time_limits.hpp"

extern char** environ;

namespace vornalith::capture::testing_support {

// How long an X server may take to report its display (before the time scale).
inline constexpr std::chrono::seconds kXServerStart{20};

class Child {
 public:
  static constexpr std::chrono::seconds kStopGrace{5};
  Child() = default;
  // Starts argv[0] (looked up on PATH) with the given extra file actions.
  static Child spawn(const std::vector<std::string>& argv,
                     posix_spawn_file_actions_t* actions = nullptr) {
    std::vector<char*> args;
    for (const auto& a : argv)
      args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    Child c;
    if (posix_spawnp(&c.pid_, args[0], actions, nullptr, args.data(), environ) != 0) {
      throw std::runtime_error("cannot start " + argv[0]);
    }
    return c;
  }
  Child(Child&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
  Child& operator=(Child&& o) noexcept {
    stop();
    pid_ = o.pid_;
    o.pid_ = -1;
    return *this;
  }
  ~Child() { stop(); }
  void stop() {
    if (pid_ <= 0) return;
    // A child that ignores the polite request (a server busy shutting down under load) must not
    // hang the test binary until CTest's limit: it gets SIGKILL after a grace period.
    ::kill(pid_, SIGTERM);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + kStopGrace;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      ::usleep(10'000);
    }
    pid_ = -1;
  }
  // Waits for the child to end by itself; its exit status, or -1.
  int wait() {
    int status = 0;
    if (pid_ <= 0 || ::waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Runs a shell command and returns its standard output (throws when it fails).
inline std::string run(const std::string& command) {
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) throw std::runtime_error("cannot run " + command);
  std::string out;
  char buf[65536];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p))
    out.append(buf, n);
  int status = ::pclose(p);
  if (status != 0) throw std::runtime_error(command + " failed with " + std::to_string(status));
  return out;
}

// Starts an X server that picks its own display number and writes it to the descriptor named
// after -displayfd (so tests never collide); returns the server and its display name.
inline std::pair<Child, std::string> start_x_server(std::vector<std::string> argv,
                                                    const std::string& name) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  // Its chatter would hold the caller's output pipe open and clutter the test log.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  argv.insert(argv.begin() + 1, {"-displayfd", std::to_string(fds[1])});
  Child child = Child::spawn(argv, &actions);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  const test_time::Deadline start(kXServerStart);
  while (number.find('\n') == std::string::npos && !start.passed()) {
    if (::poll(&p, 1, 200) > 0) {
      char buf[32];
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      number.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fds[0]);
  if (number.find('\n') == std::string::npos)
    throw std::runtime_error(name + " did not start, " + start.report());
  return {std::move(child), ":" + number.substr(0, number.find('\n'))};
}

// Xvfb on a display number it picks itself.
class Xvfb {
 public:
  explicit Xvfb(const std::string& screen = "1920x1080x24") {
    auto [child, display] =
        start_x_server({"Xvfb", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"}, "Xvfb");
    child_ = std::move(child);
    display_ = std::move(display);
  }
  const std::string& display() const { return display_; }

 private:
  Child child_;
  std::string display_;
};

// The X server with its dummy video driver: unlike Xvfb it changes the screen's size on a RandR
// request (`xrandr -s 1280x720`), as a real desktop does when its resolution changes. It starts at
// 1920 × 1080, 24 bits deep.
class XorgDummy {
 public:
  XorgDummy() {
    char folder[] = "/tmp/vornalith-xorg-XXXXXX";
    if (!::mkdtemp(folder)) throw std::runtime_error("mkdtemp");
    folder_ = folder;
    std::ofstream(folder_ / "xorg.conf")
        << "Section \"Device\"\n  Identifier \"dummy\"\n  Driver \"dummy\"\n"
           "  VideoRam 65536\nEndSection\n"
           "Section \"Monitor\"\n  Identifier \"monitor\"\n  HorizSync 5.0-1000.0\n"
           "  VertRefresh 5.0-200.0\n"
           "  Modeline \"1920x1080\" 148.50 1920 2008 2052 2200 1080 1084 1089 1125\n"
           "  Modeline \"1280x720\" 74.25 1280 1390 1430 1650 720 725 730 750\nEndSection\n"
           "Section \"Screen\"\n  Identifier \"screen\"\n  Device \"dummy\"\n"
           "  Monitor \"monitor\"\n  DefaultDepth 24\n  SubSection \"Display\"\n    Depth 24\n"
           "    Modes \"1920x1080\" \"1280x720\"\n    Virtual 1920 1080\n  EndSubSection\n"
           "EndSection\n"
           "Section \"ServerFlags\"\n  Option \"AutoAddDevices\" \"false\"\n"
           "  Option \"AutoAddGPU\" \"false\"\nEndSection\n";
    auto [child, display] = start_x_server({"Xorg", "-config", (folder_ / "xorg.conf").string(),
                                            "-logfile", (folder_ / "xorg.log").string(), "-noreset",
                                            "-nolisten", "tcp", "-novtswitch", "-sharevts"},
                                           "Xorg with the dummy driver");
    child_ = std::move(child);
    display_ = std::move(display);
  }
  ~XorgDummy() {
    child_.stop();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  const std::string& display() const { return display_; }
  // Sets the screen's size to one of its modes; throws when xrandr fails.
  void resize(const std::string& mode) { run("xrandr -display " + display_ + " -s " + mode); }

 private:
  std::filesystem::path folder_;
  Child child_;
  std::string display_;
};

}  // namespace vornalith::capture::testing_support
