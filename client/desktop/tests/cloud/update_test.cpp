// The service's update task against a release host on loopback: admission opens at once; the
// checks run 15 s after the start and every 4 h after that; a newer release is prepared, waits for
// the live sessions to end, closes admission and is handed to `update --prepared` in a transient
// unit (a stand-in `systemd-run` records it); admission opens again if the service outlives the
// hand-off.
#include <fstream>

#include <gtest/gtest.h>

#include "client-log/client_log.hpp"
#include "client/desktop/tests/cloud/cloud_program.hpp"
#include "client/desktop/update.hpp"
#include "client/tests/support.hpp"
#include "client/update/tests/support.hpp"
#include "rt/task_set.hpp"

namespace vornalith::client::desktop {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

// The update records in the log file.
std::vector<std::string> update_records(const std::filesystem::path& log) {
  std::vector<std::string> found;
  std::ifstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("\"update\"") != std::string::npos) found.push_back(line);
  }
  return found;
}

TEST(UpdateTask, PreparesANewerReleaseAndHandsItOverWhenIdle) {
  testing::TempDir dir;
  client_log::Options options;
  options.directory = dir.path();
  options.app = "vornalith";
  options.version = "0.4.10+test";
  options.role = "service";
  options.file = "desktop.jsonl";
  options.logs = {"desktop.jsonl"};
  client_log::init(options);
  ASSERT_TRUE(client_log::started());
  const auto log = dir.path() / "desktop.jsonl";

  update::testing::ReleaseHost host(false);
  host.catalog(R"({"version":"0.4.10","assets":[]})");
  const auto config = dir.path() / "client.toml";
  testing::write_file(config, "release_host = \"" + host.url() + "\"\n");
  testing::Env env;
  env.set("HOME", dir.path().string());
  env.set("XDG_DATA_HOME", std::nullopt);
  env.set("PATH", std::string(CLIENT_TEST_DIR) + ":" + std::getenv("PATH"));
  env.set("FAKE_LOG", (dir.path() / "fake.log").string());
  const auto versions = dir.path() / ".local" / "share" / "vornalith" / "versions";

  rt::ManualClock clock;
  const auto start = clock.now();
  auto gate = std::make_shared<LiveGate>(LiveCount());
  rt::Runtime runtime(2);
  auto task = rt::spawn_task(runtime.executor(), run_updates(gate, config, clock));
  ASSERT_TRUE(eventually([&] { return gate->count() == LiveCount(0); }));

  // Moves time to `at` after the start once the task sleeps, and waits for it to sleep again.
  auto move_to = [&](rt::Clock::Duration at) {
    ASSERT_TRUE(eventually([&] { return clock.pending() == 1; }, 30s));
    clock.set(start + at);
    ASSERT_TRUE(eventually([&] { return clock.pending() == 1; }, 30s));
  };
  move_to(14s);
  EXPECT_EQ(update_records(log).size(), 0u);
  move_to(15s);
  // The sleeper seen right after the move may still be the one before the round.
  ASSERT_TRUE(eventually([&] { return update_records(log).size() >= 1; }, 30s));
  EXPECT_EQ(update_records(log).size(), 1u);
  EXPECT_NE(update_records(log)[0].find("No update is available."), std::string::npos);

  // A newer release while a session is live: prepared at once, handed over once it ends.
  const auto archive = dir.path() / "release.zip";
  update::testing::make_zip(archive, update::testing::release_entries("0.4.11"));
  host.publish("0.4.11", archive);
  auto ticket = Live::take(gate);
  ASSERT_TRUE(std::holds_alternative<Live>(ticket));
  clock.set(start + 15s + 4h);
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(versions / "0.4.11"); }, 30s));
  EXPECT_EQ(gate->count(), LiveCount(1));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "fake.log"));
  ticket = std::string();
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(dir.path() / "fake.log"); }, 30s));
  EXPECT_EQ(gate->count(), LiveCount());
  const std::string detached = testing::read_file(dir.path() / "fake.log");
  EXPECT_NE(detached.find("  update\n  --prepared\n  0.4.11\n"), std::string::npos) << detached;
  EXPECT_NE(detached.find("  --config\n  " + config.string() + "\n"), std::string::npos);
  EXPECT_NE(
      detached.find("StandardOutput=append:" + (versions.parent_path() / "update.log").string()),
      std::string::npos);
  // No live session may start while the service is being moved.
  EXPECT_TRUE(std::holds_alternative<std::string>(Live::take(gate)));
  // A service still running after the hand-off was not moved: sessions come back.
  ASSERT_TRUE(eventually([&] { return clock.pending() == 1; }, 30s));
  clock.set(start + 15s + 4h + kHandOffLimit);
  ASSERT_TRUE(eventually([&] { return gate->count() == LiveCount(0); }, 30s));
}

}  // namespace
}  // namespace vornalith::client::desktop
