// A `vornalith --local --test-source` desktop started by a test: the real program and the real
// bridge beside it in a private folder, with the folder as HOME, standard input held by the test
// (closing it ends the desktop) and standard error collected in a file. Without `local` it joins
// the cloud that its configuration names; without `test_source` it captures the X11 screen of
// DISPLAY.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "client/tests/local_socket_support.hpp"
#include "client/tests/support.hpp"
#include "proto/tests/time_limits.hpp"

namespace vornalith::client::testing {

// Start-up of the desktop: the bridge's encoder probe takes most of it.
inline constexpr std::chrono::seconds kDesktopStartLimit{60};

class Desktop {
 public:
  explicit Desktop(std::vector<std::string> extra = {}, std::string toml = {}, bool local = true,
                   bool test_source = true) {
    std::filesystem::create_directories(bin());
    place(VORNALITH_EXE, bin() / "vornalith");
    place(VORNALITH_BRIDGE_EXE, bin() / "vornalith-bridge");
    if (!toml.empty()) write_file(config(), toml);
    std::vector<std::string> argv = {(bin() / "vornalith").string(), "--config", config().string()};
    if (test_source) argv.push_back("--test-source");
    if (local) argv.push_back("--local");
    argv.insert(argv.end(), extra.begin(), extra.end());
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    int err = ::open(errors().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, err, 2);
    posix_spawn_file_actions_adddup2(&actions, err, 1);
    std::vector<char*> args;
    for (auto& a : argv)
      args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
      std::string_view entry(*e);
      if (entry.starts_with("HOME=") || entry.starts_with("XDG_")) continue;
      env_text.emplace_back(entry);
    }
    env_text.push_back("HOME=" + dir_.path().string());
    std::vector<char*> envp;
    for (auto& e : env_text)
      envp.push_back(e.data());
    envp.push_back(nullptr);
    int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(err);
    if (rc != 0) throw std::runtime_error("cannot start vornalith");
    stdin_ = in[1];
    wait_ready();
  }

  ~Desktop() {
    if (pid_ > 0) {
      end_input();
      if (!wait_exit(std::chrono::seconds(15))) {
        ::kill(pid_, SIGKILL);
        wait_exit(std::chrono::seconds(5));
      }
    }
  }
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  std::filesystem::path bin() const { return dir_.path() / "bin"; }
  std::filesystem::path config() const { return dir_.path() / "client.toml"; }
  std::filesystem::path socket() const { return dir_.path() / "client.sock"; }
  std::filesystem::path errors() const { return dir_.path() / "stderr"; }
  std::string stderr_text() const { return read_file(errors()); }
  pid_t pid() const { return pid_; }
  // Whether the program is still running; once it has ended, status() tells how.
  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
    pid_ = -1;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  std::optional<int> status() const { return status_; }

  // Closes the desktop's standard input, which ends a local desktop.
  void end_input() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }

  // The exit status once the program has ended within `limit` (times the tests' time scale).
  std::optional<int> wait_exit(std::chrono::steady_clock::duration limit) {
    auto until = std::chrono::steady_clock::now() + test_time::limit(limit);
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        pid_ = -1;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return status_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }

 private:
  static void place(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::error_code ec;
    std::filesystem::create_hard_link(from, to, ec);
    if (ec) std::filesystem::copy_file(from, to);
  }

  void wait_ready() {
    const test_time::Deadline until(kDesktopStartLimit);
    while (!until.passed()) {
      if (std::filesystem::exists(socket())) {
        std::string status = exchange(socket(), "{\"type\":\"status\"}\n");
        if (status.find("\"starting\":false") != std::string::npos) return;
      }
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error("vornalith ended at start: " + stderr_text());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    throw std::runtime_error("vornalith did not start " + until.report() + ": " + stderr_text());
  }

  TempDir dir_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::optional<int> status_;
};

}  // namespace vornalith::client::testing
