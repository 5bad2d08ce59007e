// Helpers of the input tests: child processes with a readable standard output, a private Xvfb
// display, and the recording client that reports what reached its window.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bridge/capture/linux/tests/process_support.hpp"
#include "proto/tests/source_folder.hpp"
#include "proto/tests/time_limits.hpp"

extern char** environ;

namespace vornalith::bridge::input::testing {

// The folder of this file, where the Python helpers are.
inline std::filesystem::path here() {
  return test_files::source_folder(__FILE__);
}

// A child process whose standard output the test reads line by line; stopped (SIGTERM, then
// reaped) when the object goes. A thread keeps reading its output, so that a child that writes
// much while the test is busy never blocks on a full pipe.
class Child {
 public:
  static constexpr std::chrono::seconds kStopGrace{5};
  // `extra_fd`: a descriptor the child gets as descriptor 3 (when not -1). `errors`: a file that
  // takes its standard error (when not empty).
  explicit Child(const std::vector<std::string>& argv, int extra_fd = -1,
                 const std::string& errors = "") {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (extra_fd >= 0) posix_spawn_file_actions_adddup2(&actions, extra_fd, 3);
    if (!errors.empty())
      posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0644);
    std::vector<char*> args;
    for (const auto& a : argv)
      args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    reader_ = std::thread([this, fd = out[0]] {
      char chunk[65536];
      while (true) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        std::lock_guard lock(mutex_);
        if (n <= 0) {
          ended_ = true;
          arrived_.notify_all();
          break;
        }
        buffer_.append(chunk, static_cast<std::size_t>(n));
        arrived_.notify_all();
      }
      close(fd);
    });
  }
  ~Child() {
    if (pid_ > 0) {
      // A child that does not end on the polite request (stuck in a call to a desktop that is
      // going away) must not hold the test: it is killed after a grace period.
      kill(pid_, SIGTERM);
      const auto deadline = std::chrono::steady_clock::now() + kStopGrace;
      while (waitpid(pid_, nullptr, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
          kill(pid_, SIGKILL);
          waitpid(pid_, nullptr, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    // The child's end of the pipe is closed now (unless it passed it on), which ends the reader.
    if (reader_.joinable()) reader_.join();
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }

  // The next line of its standard output, or nullopt when none comes within `timeout` (times the
  // tests' time scale) or it ended.
  std::optional<std::string> line(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    std::size_t end = std::string::npos;
    arrived_.wait_for(lock, test_time::limit(timeout), [&] {
      end = buffer_.find('\n', scanned_);
      if (end == std::string::npos) scanned_ = buffer_.size();
      return end != std::string::npos || ended_;
    });
    if (end == std::string::npos) return std::nullopt;
    std::string line = buffer_.substr(0, end);
    buffer_.erase(0, end + 1);
    scanned_ = 0;
    return line;
  }

 private:
  pid_t pid_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::string buffer_;
  std::size_t scanned_ = 0;
  bool ended_ = false;
};

// Xvfb on a display number it picks itself; DISPLAY points at it while the object lives.
class Xvfb {
 public:
  explicit Xvfb(const std::string& size = "1280x720x24") {
    try {
      server_.emplace(size);
    } catch (const std::runtime_error& e) {
      why_not_ = e.what();
      return;  // not ready()
    }
    display_ = server_->display();
    if (const char* old = std::getenv("DISPLAY")) saved_ = old;
    setenv("DISPLAY", display_.c_str(), 1);
  }
  ~Xvfb() {
    if (display_.empty()) return;
    if (saved_) {
      setenv("DISPLAY", saved_->c_str(), 1);
    } else {
      unsetenv("DISPLAY");
    }
  }

  bool ready() const { return !display_.empty(); }
  const std::string& display() const { return display_; }
  // Why it is not ready, for the test's message.
  const std::string& why_not() const { return why_not_; }

 private:
  std::optional<vornalith::capture::testing_support::Xvfb> server_;
  std::string display_;
  std::string why_not_;
  std::optional<std::string> saved_;
};

// One event the recording client saw: "key" (down, keycode, keysym, state), "button" (down,
// number) or "motion" (x, y).
struct Seen {
  std::string type;
  bool down = false;
  long a = 0;
  long b = 0;
  long c = 0;
  std::string line;

  static std::optional<Seen> parse(const std::string& line) {
    std::istringstream in(line);
    Seen seen;
    seen.line = line;
    int down = 0;
    in >> seen.type;
    if (seen.type == "key") {
      in >> down >> seen.a >> seen.b >> seen.c;
    } else if (seen.type == "button") {
      in >> down >> seen.a;
    } else if (seen.type == "motion") {
      in >> seen.a >> seen.b;
    } else {
      return std::nullopt;
    }
    seen.down = down != 0;
    return seen;
  }
};

}  // namespace vornalith::bridge::input::testing
