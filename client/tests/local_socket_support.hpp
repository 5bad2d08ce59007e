// Test doubles around the local socket: a stand-in desktop context whose session table records
// what reached it, blocking Unix-socket clients, and a one-shot server with a canned reply.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/local_server.hpp"
#include "proto/doctor.hpp"
#include "rt/timer.hpp"

namespace vornalith::client::testing {

// What the sessions of all local links of one FakeContext were handed.
struct RouteLog {
  std::mutex mutex;
  std::vector<std::pair<std::string, Caller>> offers;
  std::vector<Signal> forwarded;
  int tables_alive = 0;
};

class FakeRoutes : public local::Routes {
 public:
  FakeRoutes(std::shared_ptr<RouteLog> log, local::Signals signals)
      : log_(std::move(log)), signals_(std::move(signals)) {
    std::lock_guard lock(log_->mutex);
    ++log_->tables_alive;
  }
  ~FakeRoutes() override {
    std::lock_guard lock(log_->mutex);
    --log_->tables_alive;
  }
  void offer(std::string session, std::string sdp, Caller caller) override {
    {
      std::lock_guard lock(log_->mutex);
      log_->offers.emplace_back(session + " " + sdp, std::move(caller));
    }
    signals_.send(signalling::Answer{session, "answer-sdp"});
  }
  void forward(Signal signal) override {
    std::lock_guard lock(log_->mutex);
    log_->forwarded.push_back(std::move(signal));
  }

 private:
  std::shared_ptr<RouteLog> log_;
  local::Signals signals_;
};

class FakeContext : public local::Context {
 public:
  Link link_state{true, std::nullopt};
  std::vector<bridge::Permission> missing_list{bridge::Permission::accessibility};
  std::shared_ptr<RouteLog> routes_log = std::make_shared<RouteLog>();
  std::chrono::milliseconds doctor_time{0};
  std::atomic<int> doctors{0};

  Link link() const override { return link_state; }
  std::vector<bridge::Permission> missing() const override { return missing_list; }
  Desktop presence(std::string_view id) const override {
    Desktop d;
    d.id = std::string(id);
    d.name = "fake";
    d.os = "linux";
    d.version = "0.4.10";
    return d;
  }
  boost::asio::awaitable<Doctor> doctor(std::vector<Scope> scopes, bool input) override {
    ++doctors;
    if (doctor_time.count() > 0) co_await rt::sleep_for(doctor_time);
    Doctor report = local::starting_report("fake");
    report.ok = true;
    report.checks.capture = Check{Outcome::kOk, ""};
    report.checks.input =
        input ? Check{Outcome::kOk, "moved"} : Check{Outcome::kSkipped, "not checked"};
    report.checks.shell = Check{Outcome::kOk, std::to_string(scopes.size()) + " scopes"};
    co_return report;
  }
  std::unique_ptr<local::Routes> routes(local::Signals signals) override {
    return std::make_unique<FakeRoutes>(routes_log, std::move(signals));
  }
};

// A connected blocking client of a Unix socket; -1 when nothing accepts.
inline int connect_to(const std::filesystem::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline void send_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// Reads until `until` appears, the peer closes, or `limit` passes. `closed` tells whether the
// peer closed.
inline std::string receive(int fd, std::chrono::milliseconds limit, bool* closed = nullptr,
                           std::string_view until = {}) {
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + limit;
  if (closed) *closed = false;
  for (;;) {
    if (!until.empty() && got.find(until) != std::string::npos) return got;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return got;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) {
      if (closed) *closed = true;
      return got;
    }
    got.append(chunk, static_cast<std::size_t>(n));
  }
}

// One request, the whole answer until the server closes.
inline std::string exchange(const std::filesystem::path& path, const std::string& request,
                            bool* closed = nullptr) {
  int fd = connect_to(path);
  if (fd < 0) return "<no connection>";
  send_all(fd, request);
  std::string answer = receive(fd, std::chrono::seconds(10), closed);
  ::close(fd);
  return answer;
}

// Accepts one connection on `path`, reads a line, then writes `reply` (after `delay`) and closes.
class CannedServer {
 public:
  CannedServer(std::filesystem::path path, std::string reply,
               std::chrono::milliseconds delay = std::chrono::milliseconds(0))
      : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof(address.sun_path) - 1);
    ::unlink(path_.c_str());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(fd_, 4) != 0) {
      throw std::runtime_error("bind " + path_.string());
    }
    thread_ = std::thread([this, reply = std::move(reply), delay] {
      int conn = ::accept(fd_, nullptr, nullptr);
      if (conn < 0) return;
      request_ = receive(conn, std::chrono::seconds(5), nullptr, "\n");
      std::this_thread::sleep_for(delay);
      send_all(conn, reply);
      ::close(conn);
    });
  }
  ~CannedServer() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  // The line it read, once it has answered and closed.
  const std::string& request() {
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  std::thread thread_;
  std::string request_;
};

}  // namespace vornalith::client::testing
