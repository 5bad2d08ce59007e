// Test helpers: a Python server started as a child process, a certificate for a loopback TLS
// server, and running a coroutine to its end.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include "proto/tests/source_folder.hpp"
#include "proto/tests/time_limits.hpp"
#include "rt/runtime.hpp"

extern char** environ;

namespace vornalith::peer::testing {

inline constexpr std::chrono::seconds kChildLineWait{20};

// A self-signed certificate and key for 127.0.0.1 (as an IP subject alternative name), made by
// openssl in a fresh folder of the test's temporary directory, which the test removes. Empty
// paths when openssl failed.
struct LoopbackCertificate {
  std::string dir, cert, key;
};

inline LoopbackCertificate loopback_certificate(const std::string& name) {
  std::string dir = ::testing::TempDir() + name + "_" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  LoopbackCertificate made{dir, dir + "/cert.pem", dir + "/key.pem"};
  std::string command =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
      "-days 1 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 "
      "-keyout " +
      made.key + " -out " + made.cert + " 2>/dev/null";
  if (std::system(command.c_str()) != 0) return {dir, "", ""};
  return made;
}

// A script in peer/tests/.
inline std::string script_path(const std::string& name) {
  return (test_files::source_folder(__FILE__) / name).string();
}

// A child process with a pipe to its standard input and one from its standard output. Closing
// standard input asks it to end; after a short grace it is killed. Always reaped.
class Child {
 public:
  explicit Child(std::vector<std::string> args) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> argv;
    for (auto& a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
    if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    close(in_);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    close(out_);
  }

  // The next line of its standard output, without the line feed; nothing after kChildLineWait
  // (times the tests' time scale).
  std::optional<std::string> line() {
    auto deadline = std::chrono::steady_clock::now() + test_time::limit(kChildLineWait);
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      ssize_t n = read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
};

// A Python script of peer/tests/ run with Debian's interpreter, whose first output line is its
// port.
class PythonServer {
 public:
  explicit PythonServer(const std::string& script, std::vector<std::string> args = {})
      : child_([&] {
          std::vector<std::string> argv = {"/usr/bin/python3", script_path(script)};
          argv.insert(argv.end(), args.begin(), args.end());
          return argv;
        }()) {
    auto line = child_.line();
    if (!line) throw std::runtime_error(script + " did not start");
    port_ = std::stoi(*line);
  }
  int port() const { return port_; }
  std::string http_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::optional<std::string> line() { return child_.line(); }

 private:
  Child child_;
  int port_ = 0;
};

// Runs `main` on a runtime of two threads and returns its value.
template <class T>
T run(boost::asio::awaitable<T> main) {
  rt::Runtime runtime(2);
  return runtime.block_on(std::move(main));
}

}  // namespace vornalith::peer::testing
