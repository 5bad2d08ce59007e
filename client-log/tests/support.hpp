// Test support: temporary directories, child processes bounded in time, polling with a deadline.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "proto/tests/time_limits.hpp"

extern char** environ;

namespace vornalith::client_log::testing {

inline constexpr std::chrono::seconds kWaitLimit{20};

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "client-log-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    out.push_back(line);
  return out;
}

// Polls `done` until it holds or kWaitLimit (times the tests' time scale) passes.
inline bool eventually(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + test_time::limit(kWaitLimit);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// A child process, killed and reaped when dropped.
class Process {
 public:
  // `env` entries NAME=VALUE are added to (or replace those of) this process's environment;
  // an entry "NAME=" with nothing after removes the variable. With `capture`, standard output and
  // standard error go to files of `capture_dir`.
  Process(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
          const std::filesystem::path& capture_dir = {}) {
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('='));
      bool replaced = false;
      for (const auto& add : env)
        replaced |= add.substr(0, add.find('=')) == name;
      if (!replaced) environment.push_back(entry);
    }
    for (const auto& add : env)
      if (add.back() != '=') environment.push_back(add);
    std::vector<char*> args, envp;
    for (const auto& a : argv)
      args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : environment)
      envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!capture_dir.empty()) {
      out_ = capture_dir / ("out-" + std::to_string(counter()));
      err_ = capture_dir / ("err-" + std::to_string(counter()));
      posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0600);
      posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0600);
    }
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() { kill(SIGKILL); }

  // Exit status, or -signal; -1000 after killing a child that outlived kWaitLimit.
  int wait() {
    const auto end = std::chrono::steady_clock::now() + test_time::limit(kWaitLimit);
    while (pid_ > 0) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() > end) {
        kill(SIGKILL);
        return -1000;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1001;
  }

  void kill(int sig) {
    if (pid_ <= 0) return;
    ::kill(pid_, sig);
    if (sig == SIGKILL) {
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

  std::string out() const { return read_file(out_); }
  std::string err() const { return read_file(err_); }

 private:
  static int counter() {
    static int n = 0;
    return ++n;
  }
  pid_t pid_ = -1;
  std::filesystem::path out_, err_;
};

// A crash-report endpoint on a free loopback port, recording into `dir`.
class ReportServer {
 public:
  ReportServer(const std::filesystem::path& dir, bool hang = false) : dir_(dir) {
    std::filesystem::create_directories(dir);
    std::vector<std::string> argv{"/usr/bin/python3", REPORT_SERVER, "--dir", dir.string()};
    if (hang) argv.push_back("--hang");
    process_ = std::make_unique<Process>(argv, std::vector<std::string>{}, dir);
    eventually([&] { return process_->out().find('\n') != std::string::npos; });
    port_ = std::atoi(process_->out().c_str());
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1/reports"; }
  int port() const { return port_; }

  // The bodies received, in order of arrival.
  std::vector<std::string> bodies(const char* suffix = ".body") const {
    std::vector<std::string> out;
    for (int n = 1;; ++n) {
      const auto p = dir_ / (std::to_string(n) + suffix);
      if (!std::filesystem::exists(p)) break;
      out.push_back(read_file(p));
    }
    return out;
  }
  std::string meta(int n) const { return read_file(dir_ / (std::to_string(n) + ".meta")); }

 private:
  std::filesystem::path dir_;
  std::unique_ptr<Process> process_;
  int port_ = 0;
};

// True when every line of `path` is a JSON document to Python's json module.
inline bool python_parses_lines(const std::filesystem::path& path) {
  Process p({"/usr/bin/python3", "-c",
             "import json,sys\n"
             "for l in open(sys.argv[1], encoding='utf-8'):\n"
             "    json.loads(l)\n",
             path.string()});
  return p.wait() == 0;
}

}  // namespace vornalith::client_log::testing
