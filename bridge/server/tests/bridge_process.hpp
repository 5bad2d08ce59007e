// Test support: the real vornalith-bridge started with pipes, spoken to as the desktop service
// speaks to it, and a headless X11 desktop (Xvfb in its own D-Bus session with the accessibility
// bus) for the tests that need one.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bridge/input/channel.hpp"
#include "proto/bridge/event.hpp"
#include "proto/bridge/frame.hpp"
#include "proto/bridge/request.hpp"
#include "proto/tests/time_limits.hpp"

namespace vornalith::bridge::testing {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::string>;

// Starts `argv` in its own process group with `env` added to this process's environment. The
// three descriptors become its standard input, output and error (-1: /dev/null).
inline pid_t start(const std::vector<std::string>& argv, const Env& env, int in, int out, int err) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::setpgid(0, 0);
  const int null = ::open("/dev/null", O_RDWR);
  ::dup2(in >= 0 ? in : null, 0);
  ::dup2(out >= 0 ? out : null, 1);
  ::dup2(err >= 0 ? err : null, 2);
  for (int fd = 3; fd < 1024; ++fd)
    ::close(fd);
  for (const auto& [k, v] : env)
    ::setenv(k.c_str(), v.c_str(), 1);
  std::vector<char*> args;
  for (const auto& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ::execvp(args[0], args.data());
  ::_exit(127);
}

inline std::filesystem::path temp_folder(const std::string& name) {
  std::string templ = (std::filesystem::temp_directory_path() / (name + "-XXXXXX")).string();
  if (::mkdtemp(templ.data()) == nullptr) std::abort();
  return templ;
}

// How long the headless X11 desktop may take to come up (before the time scale).
inline constexpr std::chrono::seconds kDesktopStart{30};

// A headless X11 desktop: Xvfb on a display number it picks itself, in a D-Bus session of its own
// that also starts the accessibility bus. Ends (with everything it started) when destroyed.
class Desktop {
 public:
  Desktop() {
    folder_ = temp_folder("vornalith-desktop");
    std::filesystem::create_directories(folder_ / "runtime");
    std::filesystem::permissions(folder_ / "runtime", std::filesystem::perms::owner_all);
    std::filesystem::create_directories(folder_ / "home");
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) std::abort();
    const std::string ready = (folder_ / "env").string();
    const test_time::Deadline deadline(kDesktopStart);
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(deadline.limit()).count();
    pid_ = start(
        {"dbus-run-session", "--", "bash", std::string(VORNALITH_BRIDGE_TEST_DIR) + "/desktop.sh",
         ready, std::to_string(seconds)},
        base_env(), pipe_fds[0], -1, -1);
    ::close(pipe_fds[0]);
    hold_ = pipe_fds[1];
    while (!std::filesystem::exists(ready) && !deadline.passed()) {
      std::this_thread::sleep_for(20ms);
    }
    if (!std::filesystem::exists(ready)) why_not_ = "no desktop " + deadline.report();
    std::ifstream in(ready);
    std::string line;
    while (std::getline(in, line)) {
      auto eq = line.find('=');
      if (eq != std::string::npos) env_[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  ~Desktop() {
    ::close(hold_);
    ::kill(-pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  bool ok() const { return env_.contains("DISPLAY") && env_.contains("DBUS_SESSION_BUS_ADDRESS"); }
  // Why it is not ok(), for the test's message.
  std::string why_not() const {
    return why_not_.empty()
               ? "the desktop reported no display or bus (logs in " + folder_.string() + ")"
               : why_not_;
  }
  // What a program on this desktop needs in its environment.
  Env env() const {
    Env e = base_env();
    for (const auto& [k, v] : env_)
      e[k] = v;
    return e;
  }

 private:
  Env base_env() const {
    return {{"XDG_RUNTIME_DIR", (folder_ / "runtime").string()},
            {"HOME", (folder_ / "home").string()},
            {"XDG_SESSION_TYPE", "x11"},
            {"GDK_BACKEND", "x11"},
            {"NO_AT_BRIDGE", "0"},
            // The system interpreter has the GObject bindings; another one may come first.
            {"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"}};
  }

  std::filesystem::path folder_;
  pid_t pid_ = -1;
  int hold_ = -1;
  Env env_;
  std::string why_not_;
};

// The running bridge: requests down its standard input, events read up its standard output by a
// thread of this object.
class BridgeProcess {
 public:
  explicit BridgeProcess(const Env& env = {}, std::vector<std::string> args = {"--test-source"}) {
    bridge::ignore_sigpipe();
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
        ::pipe2(err, O_CLOEXEC) != 0) {
      std::abort();
    }
    std::vector<std::string> argv{VORNALITH_BRIDGE_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    Env full = env;
    if (!full.contains("XDG_STATE_HOME")) {
      state_ = temp_folder("vornalith-bridge-state");
      full["XDG_STATE_HOME"] = state_.string();
    }
    pid_ = start(argv, full, in[0], out[1], err[1]);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    to_ = in[1];
    from_ = out[0];
    auto [tx, rx] = thread_channel<Frame<Event>>(4096);
    events_.emplace(std::move(rx));
    reader_ = std::thread([fd = from_, tx = std::move(tx)]() mutable {
      FdSource source(fd);
      for (;;) {
        auto frame = read<Event>(source);
        if (!frame || !*frame) return;
        if (!tx.send(std::move(**frame))) return;
      }
    });
    stderr_reader_ = std::thread([this, fd = err[0]] {
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        std::lock_guard lock(stderr_mutex_);
        stderr_.append(buf, static_cast<std::size_t>(n));
      }
      ::close(fd);
      std::lock_guard lock(stderr_mutex_);
      stderr_ended_ = true;
      stderr_end_.notify_all();
    });
  }

  ~BridgeProcess() {
    close_input();
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      wait_exit(5s);
    }
    if (reader_.joinable()) reader_.join();
    if (stderr_reader_.joinable()) stderr_reader_.join();
    ::close(from_);
    std::error_code ignored;
    if (!state_.empty()) std::filesystem::remove_all(state_, ignored);
  }

  pid_t pid() const { return pid_; }

  bool send(const Request& request) { return send_raw(json::to_string(request)); }
  bool send_raw(std::string_view json, std::span<const std::uint8_t> payload = {}) {
    FdSink sink(to_);
    return write_raw(sink, {reinterpret_cast<const std::uint8_t*>(json.data()), json.size()},
                     payload)
        .ok();
  }
  bool send_bytes(std::span<const std::uint8_t> bytes) {
    FdSink sink(to_);
    return write_all(sink, bytes).ok();
  }
  void close_input() {
    if (to_ >= 0) ::close(to_);
    to_ = -1;
  }

  // The next event, or none when none came within `limit` times the tests' time scale (or the
  // bridge's output ended).
  std::optional<Frame<Event>> next(std::chrono::milliseconds limit = 10s) {
    return events_->recv_for(test_time::limit(limit));
  }

  // The next event of type T, skipping others that `skip` accepts; fails the test otherwise.
  template <class T>
  std::optional<Frame<Event>> next_of(std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + test_time::limit(limit);
    while (auto frame = events_->recv_for(std::chrono::duration_cast<std::chrono::milliseconds>(
               deadline - std::chrono::steady_clock::now()))) {
      if (std::holds_alternative<T>(frame->message)) return frame;
      skipped_.push_back(json::to_string(frame->message));
    }
    return std::nullopt;
  }

  // The "ready" event, which comes first.
  event::Ready ready() {
    const auto since = std::chrono::steady_clock::now();
    auto frame = next(30s);
    if (!frame || !std::holds_alternative<event::Ready>(frame->message)) {
      ADD_FAILURE() << "no ready event " << test_time::waited(since, test_time::limit(30s))
                    << "; standard error: " << err();
      return {};
    }
    return std::get<event::Ready>(frame->message);
  }

  // The exit status once the process has ended, or none after `limit` (times the time scale).
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    if (exit_) return exit_;
    const auto deadline = std::chrono::steady_clock::now() + test_time::limit(limit);
    for (;;) {
      int status = 0;
      pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return exit_;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(5ms);
    }
  }

  // What the bridge wrote to standard error; once it has exited, all of it (the reader may still
  // be draining the pipe when the exit is seen).
  std::string err() {
    std::unique_lock lock(stderr_mutex_);
    if (exit_) stderr_end_.wait_for(lock, 5s, [this] { return stderr_ended_; });
    return stderr_;
  }
  const std::vector<std::string>& skipped() const { return skipped_; }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::optional<int> exit_;
  std::optional<ThreadReceiver<Frame<Event>>> events_;
  std::thread reader_;
  std::thread stderr_reader_;
  std::mutex stderr_mutex_;
  std::condition_variable stderr_end_;
  bool stderr_ended_ = false;
  std::string stderr_;
  std::vector<std::string> skipped_;
  std::filesystem::path state_;
};

// Runs a command to its end and returns its standard output (and exit status).
struct Ran {
  int status = -1;
  std::string out;
};
// With `capture` false its output goes to /dev/null (for xclip -i, which stays behind as the
// clipboard's owner).
inline Ran run(const std::vector<std::string>& argv, const Env& env, std::string_view input = {},
               std::chrono::milliseconds limit = 10s, bool capture = true) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
  const pid_t pid = start(argv, env, in[0], capture ? out[1] : -1, -1);
  ::close(in[0]);
  ::close(out[1]);
  if (!capture) {
    ::close(out[0]);
    out[0] = -1;
  }
  std::thread feed([fd = in[1], data = std::string(input)] {
    std::size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(fd, data.data() + done, data.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
  Ran ran;
  const auto deadline = std::chrono::steady_clock::now() + test_time::limit(limit);
  while (out[0] >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    pollfd fd{out[0], POLLIN, 0};
    if (left <= 0 || ::poll(&fd, 1, static_cast<int>(left)) <= 0) {
      // xclip, as a clipboard owner, stays in the background holding its output open.
      break;
    }
    char buf[65536];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    ran.out.append(buf, static_cast<std::size_t>(n));
  }
  if (out[0] >= 0) ::close(out[0]);
  feed.join();
  int status = 0;
  if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) ran.status = WEXITSTATUS(status);
  return ran;
}

// xclip's output for the clipboard as `target`.
inline std::string xclip_out(const Env& env, const std::string& target = "UTF8_STRING") {
  return run({"xclip", "-selection", "clipboard", "-t", target, "-o"}, env).out;
}

// xclip takes the clipboard with `data` as `target` and stays as its owner. Its background half
// takes the selection after the command returns: this waits until it answers with the data.
inline bool xclip_in(const Env& env, std::string_view data,
                     const std::string& target = "UTF8_STRING") {
  if (run({"xclip", "-selection", "clipboard", "-t", target, "-i"}, env, data, 10s,
          /*capture=*/false)
          .status != 0) {
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + test_time::limit(10s);
  while (xclip_out(env, target) != data) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

}  // namespace vornalith::bridge::testing
