// The update task of this build, which has no updater: admission opens at once, and every check,
// 15 s after the start and every 4 h after that, says in the log that no update is available.
#include <fstream>

#include <gtest/gtest.h>

#include "client-log/client_log.hpp"
#include "client/desktop/tests/cloud/cloud_program.hpp"
#include "client/desktop/update.hpp"
#include "client/tests/support.hpp"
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

TEST(UpdateTask, OpensAdmissionAndReportsThatNoUpdateIsAvailable) {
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

  rt::ManualClock clock;
  const auto start = clock.now();
  auto gate = std::make_shared<LiveGate>(LiveCount());
  rt::Runtime runtime(2);
  auto task =
      rt::spawn_task(runtime.executor(), run_updates(gate, dir.path() / "client.toml", clock));
  ASSERT_TRUE(eventually([&] { return gate->count() == LiveCount(0); }));

  // Moves time to `at` after the start once the task sleeps, and waits for it to sleep again.
  auto move_to = [&](rt::Clock::Duration at) {
    ASSERT_TRUE(eventually([&] { return clock.pending() == 1; }));
    clock.set(start + at);
    ASSERT_TRUE(eventually([&] { return clock.pending() == 1; }));
  };
  struct Step {
    rt::Clock::Duration at;
    std::size_t records;
  };
  const std::vector<Step> steps = {
      {14s, 0},
      {15s, 1},
      {15s + 4h - 1s, 1},
      {15s + 4h, 2},
      // The check times stay on their grid: rounds whose times have passed run at once.
      {15s + 20h, 6},
  };
  for (const auto& step : steps) {
    move_to(step.at);
    SCOPED_TRACE(std::to_string(step.at / 1s) + " s");
    if (step.records > 0) {
      ASSERT_TRUE(eventually([&] { return update_records(log).size() >= step.records; }, 2s));
    }
    EXPECT_EQ(update_records(log).size(), step.records);
  }
  auto records = update_records(log);
  EXPECT_NE(records[0].find("No update is available."), std::string::npos) << records[0];
  EXPECT_NE(records[0].find(std::string(kNoUpdater)), std::string::npos) << records[0];
  // Admission stayed open throughout.
  EXPECT_EQ(gate->count(), LiveCount(0));
}

}  // namespace
}  // namespace vornalith::client::desktop
