// The real `vornalith-cloud` program on loopback for the desktop's tests: started on a given port
// with its store in a folder the test owns, so that it can be killed and started again on the same
// port and store (a cloud that drops and returns). Its start-up lines give the first
// administrator's pairing code; the API calls below turn codes into tokens as `up` would.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "peer/http_client.hpp"
#include "peer/tests/free_port.hpp"
#include "proto/json/codec.hpp"
#include "proto/json/value.hpp"
#include "proto/records.hpp"
#include "proto/tests/time_limits.hpp"
#include "rt/runtime.hpp"

extern char** environ;

namespace vornalith::client::testing {

class CloudProgram {
 public:
  CloudProgram(std::filesystem::path store, std::uint16_t port)
      : store_(std::move(store)), port_(port) {
    start();
  }
  ~CloudProgram() { stop(); }
  CloudProgram(const CloudProgram&) = delete;
  CloudProgram& operator=(const CloudProgram&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The first administrator's code, printed only by the first start on a fresh store.
  const std::string& admin_code() const { return admin_code_; }
  bool running() const { return pid_ > 0; }

  // Starts the program; a start that ends before the program says it serves is tried again a
  // few times, and the last failure names what the program wrote to its standard error.
  void start() {
    for (int attempt = 1;; ++attempt) {
      if (start_once()) return;
      if (attempt == kStartAttempts) {
        throw std::runtime_error("vornalith-cloud did not start: " + errors());
      }
      std::fprintf(stderr, "vornalith-cloud did not start (attempt %d): %s\n", attempt,
                   errors().c_str());
      std::this_thread::sleep_for(kStartRetryPause);
    }
  }

 private:
  static constexpr int kStartAttempts = 3;
  static constexpr auto kStartRetryPause = std::chrono::milliseconds(200);

  std::string errors() const {
    std::ifstream in(store_ / "cloud.err");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    constexpr std::size_t kShown = 2000;
    return text.size() > kShown ? text.substr(text.size() - kShown) : text;
  }

  bool start_once() {
    std::filesystem::create_directories(store_);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> args = {VORNALITH_CLOUD_EXE,
                                     "--url",
                                     url(),
                                     "--listen",
                                     "127.0.0.1:" + std::to_string(port_),
                                     "--turn-port",
                                     "0",
                                     "--turn-ip",
                                     "127.0.0.1",
                                     "--data",
                                     (store_ / "vornalith.db").string()};
    std::vector<char*> argv;
    for (auto& a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string err = (store_ / "cloud.err").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
      ::close(out[0]);
      pid_ = 0;
      throw std::runtime_error("cannot start vornalith-cloud");
    }
    // Start-up prints at most two lines, the code before "vornalith cloud on".
    std::string line;
    char c = 0;
    for (;;) {
      ssize_t got = ::read(out[0], &c, 1);
      if (got < 0 && errno == EINTR) continue;
      if (got != 1) break;
      if (c != '\n') {
        line.push_back(c);
        continue;
      }
      const std::string marker = "sign in with pairing code ";
      if (auto at = line.find(marker); at != std::string::npos) {
        admin_code_ = line.substr(at + marker.size());
        admin_code_ = admin_code_.substr(0, admin_code_.find(' '));
      }
      if (line.starts_with("vornalith cloud on")) break;
      line.clear();
    }
    ::close(out[0]);
    if (!line.starts_with("vornalith cloud on")) {
      stop();
      return false;
    }
    return true;
  }

 public:
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = 0;
  }

 private:
  std::filesystem::path store_;
  std::uint16_t port_;
  pid_t pid_ = 0;
  std::string admin_code_;
};

// Runs `operation` on `runtime` and returns its value, which need not be default-constructible.
template <class T>
T wait_on(rt::Runtime& runtime, boost::asio::awaitable<T> operation) {
  auto held = runtime.block_on(
      [](boost::asio::awaitable<T> op) -> boost::asio::awaitable<std::optional<T>> {
        co_return co_await std::move(op);
      }(std::move(operation)));
  return std::move(*held);
}

// The same on a runtime of its own.
template <class T>
T wait(boost::asio::awaitable<T> operation) {
  rt::Runtime runtime(1);
  return wait_on(runtime, std::move(operation));
}

// peer/tests/signal_server.py playing one scenario on loopback, until destroyed.
class SignalServer {
 public:
  explicit SignalServer(const std::string& scenario) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe");
    }
    std::vector<std::string> args = {
        "/usr/bin/python3", std::string(SOURCE_DIR) + "/peer/tests/signal_server.py", scenario};
    std::vector<char*> argv;
    for (auto& a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    if (rc != 0) throw std::runtime_error("cannot start signal_server.py");
    std::string port;
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n')
      port.push_back(c);
    ::close(out[0]);
    url_ = "http://127.0.0.1:" + port;
  }
  ~SignalServer() {
    ::close(input_);
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  SignalServer(const SignalServer&) = delete;
  SignalServer& operator=(const SignalServer&) = delete;

  const std::string& url() const { return url_; }

 private:
  pid_t pid_ = 0;
  int input_ = -1;
  std::string url_;
};

// One call of the cloud's API; the JSON of a 2xx answer, else a test failure and null.
inline json::Value call(const std::string& url, const std::string& method, const std::string& path,
                        const std::string& token, json::Value body = {}) {
  peer::cloud::Request request;
  request.method = method;
  request.url = peer::cloud::url(url, path);
  if (!token.empty()) request.headers.emplace_back("Authorization", "Bearer " + token);
  if (body.kind() != json::Value::Kind::null) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = json::to_string(body);
  }
  auto answer = wait(peer::cloud::http().send(std::move(request)));
  if (!answer.ok()) {
    ADD_FAILURE() << path << ": " << answer.error().joined();
    return {};
  }
  auto checked = peer::cloud::check(std::move(answer).value());
  if (!checked.ok()) {
    ADD_FAILURE() << path << ": " << checked.error().joined();
    return {};
  }
  return std::move(checked).value();
}

// Redeems a pairing code; the new token's text.
inline std::string redeem(const std::string& url, const std::string& code) {
  auto minted = call(url, "POST", "/api/redeem", "", json::Value::Object{{"code", code}});
  const json::Value* token = minted.find("token");
  return token && token->kind() == json::Value::Kind::string ? token->string() : std::string();
}

// A token of `kind` ("desktop" or "controller") named `name`, through a pairing code that the
// administrator `admin` makes.
inline std::string pair(const std::string& url, const std::string& admin, const std::string& kind,
                        const std::string& name, std::vector<std::string> scopes = {}) {
  json::Value::Object request{{"kind", kind}, {"name", name}};
  if (!scopes.empty()) {
    json::Value::Array list;
    for (auto& s : scopes)
      list.emplace_back(s);
    request.emplace("scopes", json::Value(std::move(list)));
  }
  auto made = call(url, "POST", "/api/pairings", admin, json::Value(std::move(request)));
  const json::Value* code = made.find("code");
  if (!code || code->kind() != json::Value::Kind::string) return {};
  return redeem(url, code->string());
}

// The desktops the cloud lists to `controller` now.
inline std::vector<Desktop> desktops(const std::string& url, const std::string& controller) {
  auto listed = call(url, "GET", "/api/desktops", controller);
  auto read = json::from_value<std::vector<Desktop>>(listed);
  if (!read.ok()) {
    ADD_FAILURE() << read.error().text();
    return {};
  }
  return std::move(read).value();
}

// Waits up to `limit` for `condition`.
template <class F>
bool eventually(F condition, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  auto end = std::chrono::steady_clock::now() + test_time::limit(limit);
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

}  // namespace vornalith::client::testing
