// The cloud's TURN relay started in the test process on loopback, with a certificate for its TLS
// port, and helpers to run coturn's client programs against it.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>

#include <boost/asio/ip/address.hpp>

#include "cloud/turn_listeners.hpp"
#include "peer/tests/coturn_support.hpp"
#include "proto/tests/time_limits.hpp"
#include "rt/runtime.hpp"

namespace vornalith::cloud::testing {

inline constexpr std::size_t kRelayThreads = 2;

// What a program wrote on its standard output and error, and its exit status.
struct Ran {
  int status = -1;
  std::string output;
};

// Runs a shell command line, bounded by `seconds`.
inline Ran run_command(const std::string& command, int seconds = 60) {
  Ran ran;
  std::string line = "timeout " + std::to_string(seconds) + " " + command + " 2>&1";
  FILE* pipe = ::popen(line.c_str(), "r");
  if (!pipe) return ran;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
    ran.output.append(buffer, n);
  int status = ::pclose(pipe);
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return ran;
}

class LoopbackRelay {
 public:
  // Empty on success, else what went wrong.
  std::string start(const std::string& name) {
    dir_ = std::filesystem::temp_directory_path() /
           ("vornalith-" + name + "-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    cert_ = (dir_ / "cert.pem").string();
    key_ = (dir_ / "key.pem").string();
    std::string openssl =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 "
        "-subj /CN=localhost -addext subjectAltName=DNS:localhost -keyout " +
        key_ + " -out " + cert_ + " >/dev/null 2>&1";
    if (std::system(openssl.c_str()) != 0) return "openssl could not make a certificate";
    runtime_ = std::make_unique<rt::Runtime>(kRelayThreads);
    auto started = turn::start_relay(runtime_->executor(), "localhost",
                                     boost::asio::ip::make_address("127.0.0.1"), 0,
                                     turn::TlsSettings{0, cert_, key_});
    if (!started) return started.error().joined();
    relay_ = started.value();
    return {};
  }

  void stop() {
    if (runtime_) {
      runtime_->stop();
      runtime_->join();
    }
    relay_.reset();
    runtime_.reset();
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }

  // A credential as the cloud would mint it for a token of an account.
  IceServer credential(const std::string& token, const std::string& account_tag,
                       std::optional<std::int64_t> expires = std::nullopt) const {
    return ice_servers(*relay_, CredentialHolder{token, account_tag, expires}, turn::unix_now())
        .at(1);
  }

  turn::Turn& relay() { return *relay_; }
  std::uint16_t port() const { return relay_->port(); }
  std::uint16_t tls_port() const { return *relay_->tls_port(); }
  std::size_t allocations() {
    std::lock_guard lock(relay_->server()->state);
    return relay_->server()->core.allocation_count();
  }
  std::size_t streams() const { return relay_->server()->streams.load(); }

 private:
  std::filesystem::path dir_;
  std::string cert_, key_;
  std::unique_ptr<rt::Runtime> runtime_;
  std::shared_ptr<turn::Turn> relay_;
};

// Waits up to `limit` for a condition that another thread makes true.
template <class F>
bool eventually(F condition, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  auto deadline = std::chrono::steady_clock::now() + test_time::limit(limit);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace vornalith::cloud::testing
