// A private Xvfb and `vornalith --local --test-source` with its real bridge, in a scratch folder,
// for tests that reach the desktop through its local socket with the real `kest`.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "kest/tests/program_support.hpp"

namespace vornalith::e2e {

// Starts `words` with `in` as its standard input and `extra` as its descriptor 3.
inline pid_t start_program(std::vector<std::string> words, int in = -1, int extra = -1) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (in >= 0) ::dup2(in, 0);
    if (extra >= 0) ::dup2(extra, 3);
    std::vector<char*> argv;
    for (auto& w : words)
      argv.push_back(w.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

class LocalDesktop {
 public:
  // Empty `listed()` when the desktop did not come up.
  explicit LocalDesktop(const kest::testing::Scratch& scratch) : scratch_(scratch) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    xvfb_ = start_program(
        {"Xvfb", "-displayfd", "3", "-screen", "0", "1280x720x24", "-nolisten", "tcp"}, -1, fds[1]);
    ::close(fds[1]);
    char number[16] = {};
    ssize_t n = ::read(fds[0], number, sizeof number - 1);
    ::close(fds[0]);
    if (n <= 0) return;
    std::string display = ":" + std::string(number, static_cast<std::size_t>(n));
    while (display.back() == '\n')
      display.pop_back();
    ::setenv("DISPLAY", display.c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");

    std::filesystem::create_directories(scratch.dir() / "service");
    config_ = (scratch.dir() / "service" / "client.toml").string();
    int in[2];
    if (::pipe(in) != 0) return;
    // The service finds its bridge next to its own executable.
    auto bin = scratch.dir() / "bin";
    std::filesystem::create_directories(bin);
    place(VORNALITH_EXE, bin / "vornalith");
    place(VORNALITH_BRIDGE_EXE, bin / "vornalith-bridge");
    std::string err = (scratch.dir() / "service.stderr").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) ::dup2(fd, 2);
      std::string exe = (bin / "vornalith").string();
      ::execl(exe.c_str(), exe.c_str(), "--config", config_.c_str(), "--test-source", "--local",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    stdin_ = in[1];
    for (int i = 0; i < 300; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (!std::filesystem::exists(scratch.dir() / "service" / "client.sock")) continue;
      kest::testing::Ran ls = scratch.kest({"--local=" + config_, "ls"});
      if (ls.status == 0 && !ls.out.empty()) {
        listed_ = ls.out;
        break;
      }
    }
  }
  ~LocalDesktop() { stop(); }
  LocalDesktop(const LocalDesktop&) = delete;
  LocalDesktop& operator=(const LocalDesktop&) = delete;

  // Ends the service (the end of its standard input) and Xvfb.
  void stop() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
    if (pid_ > 0) {
      for (int i = 0; i < 100; ++i) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
          pid_ = -1;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    for (pid_t* pid : {&pid_, &xvfb_}) {
      if (*pid <= 0) continue;
      ::kill(*pid, SIGTERM);
      ::waitpid(*pid, nullptr, 0);
      *pid = -1;
    }
  }

  const std::string& config() const { return config_; }
  std::string local() const { return "--local=" + config_; }
  const std::string& listed() const { return listed_; }
  pid_t pid() const { return pid_; }
  std::string service_stderr() const {
    return kest::testing::slurp(scratch_.dir() / "service.stderr");
  }

 private:
  static void place(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::error_code ec;
    std::filesystem::create_hard_link(from, to, ec);
    if (ec) std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
  }

  const kest::testing::Scratch& scratch_;
  std::string config_;
  std::string listed_;
  pid_t xvfb_ = -1;
  pid_t pid_ = -1;
  int stdin_ = -1;
};

}  // namespace vornalith::e2e
