// Running the real `kest` program in a scratch folder of its own, with its own configuration
// folder, standard input from a text and its output, error and status kept.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "proto/tests/time_limits.hpp"

namespace vornalith::kest::testing {

struct Ran {
  int status = -1;
  std::string out;
  std::string err;
};

inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::string shell_quote(const std::string& word) {
  std::string quoted = "'";
  for (char c : word) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted.push_back(c);
    }
  }
  return quoted + "'";
}

class Scratch {
 public:
  Scratch() {
    char pattern[] = "/tmp/kest-test-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    std::filesystem::create_directories(dir_ / "config" / "vornalith");
  }
  ~Scratch() { std::filesystem::remove_all(dir_); }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path config_folder() const { return dir_ / "config" / "vornalith"; }

  // The program `kest` runs.
  std::string exe = KEST_EXE;

  // Runs kest with `words` in the scratch folder, `input` on its standard input, for at most
  // `seconds` (times the tests' time scale). `environment` holds extra NAME=value words.
  // With `piped`, the input comes through a pipe instead of the file itself.
  Ran kest(const std::vector<std::string>& words, const std::string& input = {},
           const std::vector<std::string>& environment = {}, int seconds = 60,
           bool piped = false) const {
    { std::ofstream(dir_ / "stdin", std::ios::binary) << input; }
    std::string line =
        "cd " + shell_quote(dir_.string()) + " && env -u VORNALITH_TOKEN " +
        "-u VORNALITH_CLOUD XDG_CONFIG_HOME=" + shell_quote((dir_ / "config").string()) +
        " XDG_STATE_HOME=" + shell_quote((dir_ / "state").string());
    for (const auto& e : environment)
      line += " " + shell_quote(e);
    const auto limit =
        std::chrono::ceil<std::chrono::seconds>(test_time::limit(std::chrono::seconds(seconds)));
    line += " timeout " + std::to_string(limit.count()) + " " + shell_quote(exe);
    for (const auto& w : words)
      line += " " + shell_quote(w);
    line += piped ? " >stdout 2>stderr" : " <stdin >stdout 2>stderr";
    if (piped) line = "cat " + shell_quote((dir_ / "stdin").string()) + " | (" + line + ")";
    int status = std::system(line.c_str());
    Ran ran;
    ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    ran.out = slurp(dir_ / "stdout");
    ran.err = slurp(dir_ / "stderr");
    return ran;
  }

 private:
  std::filesystem::path dir_;
};

// A `kest` kept running in the scratch folder (line mode: one line in, its result line out).
// Its standard error goes to the scratch folder's "stderr".
class LineSession {
 public:
  LineSession(const Scratch& scratch, const std::vector<std::string>& words) {
    std::vector<std::string> env_words;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string word = *e;
      if (word.rfind("VORNALITH_TOKEN=", 0) == 0 || word.rfind("VORNALITH_CLOUD=", 0) == 0 ||
          word.rfind("XDG_CONFIG_HOME=", 0) == 0 || word.rfind("XDG_STATE_HOME=", 0) == 0) {
        continue;
      }
      env_words.push_back(std::move(word));
    }
    env_words.push_back("XDG_CONFIG_HOME=" + (scratch.dir() / "config").string());
    env_words.push_back("XDG_STATE_HOME=" + (scratch.dir() / "state").string());
    std::vector<std::string> argv_words = {KEST_EXE};
    argv_words.insert(argv_words.end(), words.begin(), words.end());
    std::vector<char*> argv, envp;
    for (auto& w : argv_words)
      argv.push_back(w.data());
    argv.push_back(nullptr);
    for (auto& w : env_words)
      envp.push_back(w.data());
    envp.push_back(nullptr);
    std::string dir = scratch.dir().string();
    std::string err = (scratch.dir() / "stderr").string();
    // Close-on-exec, so that the program sees the end of its input once `to_` is closed.
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (::chdir(dir.c_str()) != 0 || err_fd < 0) ::_exit(127);
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err_fd, 2);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = ::fdopen(in[1], "w");
    from_ = ::fdopen(out[0], "r");
  }
  ~LineSession() {
    if (pid_ > 0 && to_ != nullptr) ::kill(pid_, SIGTERM);
    finish();
  }
  LineSession(const LineSession&) = delete;
  LineSession& operator=(const LineSession&) = delete;

  // The result line of `line` without its line end; empty once the program has ended.
  std::string ask(const std::string& line) {
    if (to_ == nullptr) return {};
    std::fputs((line + "\n").c_str(), to_);
    std::fflush(to_);
    std::string result;
    int c;
    while ((c = std::fgetc(from_)) != EOF && c != '\n')
      result.push_back(static_cast<char>(c));
    return result;
  }
  // What the program writes from here to its end.
  std::string rest() {
    std::string text;
    if (from_ == nullptr) return text;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, from_)) > 0)
      text.append(buffer, n);
    return text;
  }
  // Ends the input and waits for the program; its exit status, or -1.
  int finish() {
    if (to_ != nullptr) std::fclose(to_);
    to_ = nullptr;
    if (from_ != nullptr) std::fclose(from_);
    from_ = nullptr;
    if (pid_ <= 0) return -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  std::FILE* to_ = nullptr;
  std::FILE* from_ = nullptr;
};

}  // namespace vornalith::kest::testing
