// A cloud core on a real SQLite file in a temporary folder, with a settable clock and recording
// stand-ins for the hub, the relay and the socket table (those belong to the cloud program; here
// they only record what the core asked of them).
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cloud-core/cloud.hpp"
#include "cloud/sqlite.hpp"

namespace vornalith::cloud::testing {

class TempDir {
 public:
  // In memory-backed /dev/shm where there is one: commits then cost no disk flush, and the tests
  // stay quick. A killed process loses nothing either way; only a machine crash would differ.
  TempDir() {
    std::error_code ec;
    const std::filesystem::path base = std::filesystem::is_directory("/dev/shm", ec)
                                           ? std::filesystem::path("/dev/shm")
                                           : std::filesystem::temp_directory_path();
    std::string pattern = (base / "vornalith-cloud-XXXXXX");
    char* made = ::mkdtemp(pattern.data());
    if (!made) std::abort();
    path_ = made;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct RecordingHub final : HubAccess {
  std::mutex lock;
  std::vector<Desktop> listed;
  std::vector<std::string> kicked;
  std::vector<std::string> asked_for;

  std::vector<Desktop> desktops(std::string_view account) override {
    std::lock_guard hold(lock);
    asked_for.emplace_back(account);
    return listed;
  }
  void kick(Sockets& sockets, std::string_view token_id) override {
    std::lock_guard hold(lock);
    kicked.emplace_back(token_id);
    sockets.close(token_id);
  }
};

struct RecordingRelay final : Relay {
  std::mutex lock;
  std::vector<std::string> revoked;
  void revoke(std::string_view token_id) override {
    std::lock_guard hold(lock);
    revoked.emplace_back(token_id);
  }
};

struct RecordingSockets final : Sockets {
  std::mutex lock;
  std::vector<std::string> closed;
  bool send(std::string_view, const Signal&) override { return true; }
  void close(std::string_view connection) override {
    std::lock_guard hold(lock);
    closed.emplace_back(connection);
  }
};

struct FixedProvider final : SignInProvider {
  std::string name = "https://issuer.test";
  [[nodiscard]] std::string_view issuer() const override { return name; }
};

inline constexpr std::int64_t kStart = 1'700'000'000;

struct CloudFixture {
  explicit CloudFixture(std::string url = "http://cloud.test:8080",
                        std::shared_ptr<SignInProvider> provider = nullptr) {
    db_path = dir.path() / "vornalith.db";
    auto opened = Sqlite::open(db_path.string());
    if (!opened) {
      ADD_FAILURE() << opened.error().joined();
      std::abort();
    }
    sql = opened.value();
    auto parsed = PublicUrl::parse(url);
    if (!parsed) std::abort();
    auto made = Cloud::create(
        Cloud::Parts{parsed.value(), sql, std::move(provider), relay, hub,
                     [clock = clock] { return clock->load(); },
                     [logged = logged](std::string_view line) { logged->emplace_back(line); }});
    if (!made) {
      ADD_FAILURE() << made.error().joined();
      std::abort();
    }
    cloud = made.value();
  }

  // Mints a token straight through the store.
  Minted mint(Grant grant, bool signin = false) {
    auto m = cloud->store().insert(grant, signin);
    if (!m) {
      ADD_FAILURE() << m.error().joined();
      std::abort();
    }
    return m.value();
  }

  Response call(Request request) {
    Outcome o = cloud->api(sockets, std::move(request));
    if (auto* r = std::get_if<Response>(&o)) return std::move(*r);
    Response upgrade;
    upgrade.status = 101;
    upgrade.body = "upgrade:" + std::get<Upgrade>(o).token.id;
    return upgrade;
  }

  void set_now(std::int64_t t) { clock->store(t); }

  TempDir dir;
  std::filesystem::path db_path;
  std::shared_ptr<std::atomic<std::int64_t>> clock =
      std::make_shared<std::atomic<std::int64_t>>(kStart);
  std::shared_ptr<std::vector<std::string>> logged = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<RecordingHub> hub = std::make_shared<RecordingHub>();
  std::shared_ptr<RecordingRelay> relay = std::make_shared<RecordingRelay>();
  RecordingSockets sockets;
  std::shared_ptr<Sqlite> sql;
  std::shared_ptr<Cloud> cloud;
};

inline Request request(std::string method, std::string target, Headers headers = {},
                       std::string body = {}) {
  return Request{std::move(method), std::move(target), std::move(headers), std::move(body)};
}

inline Headers bearer(const std::string& text) {
  return Headers{{"Authorization", "Bearer " + text}};
}

inline Headers bearer_json(const std::string& text) {
  return Headers{{"Authorization", "Bearer " + text}, {"Content-Type", "application/json"}};
}

}  // namespace vornalith::cloud::testing
