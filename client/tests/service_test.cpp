#include "client/service.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "client/tests/support.hpp"
#include "proto/json/error.hpp"

namespace vornalith::client {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The stand-ins for systemctl and systemd-run of client/tests/ first on PATH, a private
// configuration and data directory, and the stand-ins' record of what they were asked.
class Systemd : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("PATH", std::string(CLIENT_TEST_DIR) + ":" + std::getenv("PATH"));
    env_.set("XDG_CONFIG_HOME", (dir_.path() / "config").string());
    env_.set("XDG_DATA_HOME", (dir_.path() / "data").string());
    env_.set("FAKE_LOG", log_.string());
    env_.set("FAKE_PIDFILE", (dir_.path() / "desktop.pid").string());
    env_.set("FAKE_NO_DESKTOP", "1");
    env_.set("FAKE_FAIL", std::nullopt);
    env_.set("FAKE_STATUS", std::nullopt);
  }
  std::string calls() const { return read_file(log_); }
  std::filesystem::path unit() const {
    return dir_.path() / "config" / "systemd" / "user" / "vornalith.service";
  }

  TempDir dir_;
  std::filesystem::path log_ = dir_.path() / "calls.log";
  testing::Env env_;
};

std::string unit_with(const std::string& exec) {
  return "[Unit]\nDescription=vornalith\nAfter=graphical-session.target\n"
         "PartOf=graphical-session.target\n\n[Service]\nExecStart=" +
         exec + "\nRestart=always\nRestartSec=3\n\n[Install]\nWantedBy=graphical-session.target\n";
}

TEST_F(Systemd, WritesTheUnitOnceAndAgainWhenItWasEdited) {
  Service service{"/usr/bin/vornalith", {"--service"}};
  auto first = service.install();
  ASSERT_TRUE(first.ok()) << first.error().joined();
  EXPECT_TRUE(first.value());
  EXPECT_EQ(read_file(unit()), unit_with("\"/usr/bin/vornalith\" \"--service\""));
  auto second = service.install();
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(second.value());

  write_file(unit(), "edited by hand\n");
  auto third = service.install();
  ASSERT_TRUE(third.ok());
  EXPECT_TRUE(third.value());
  EXPECT_EQ(read_file(unit()), unit_with("\"/usr/bin/vornalith\" \"--service\""));
  // Written through a rename: nothing but the unit is left in its folder.
  std::size_t files = 0;
  for (auto& entry : std::filesystem::directory_iterator(unit().parent_path())) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 1u);
}

TEST_F(Systemd, QuotesEveryWordOfTheCommand) {
  struct Case {
    Service service;
    std::string exec;
  } cases[] = {
      {{"/opt/v/vornalith", {"--service", "--config", "/home/a b/client.toml"}},
       "\"/opt/v/vornalith\" \"--service\" \"--config\" \"/home/a b/client.toml\""},
      {{"/odd dir/q\"b\\s%p$v/vornalith", {"--service"}},
       "\"/odd dir/q\\\"b\\\\s%%p$$v/vornalith\" \"--service\""},
      {{std::string("/bad\xff/vornalith"), {}}, "\"/bad\xef\xbf\xbd/vornalith\""},
  };
  for (const auto& c : cases) {
    auto text = c.service.unit_text();
    ASSERT_TRUE(text.ok()) << c.exec;
    EXPECT_EQ(text.value(), unit_with(c.exec));
  }
}

TEST_F(Systemd, RefusesALineBreakAndLeavesTheUnitAlone) {
  write_file(unit(), "before\n");
  for (std::string word : {"/home/a\nb/client.toml", "/x\ry"}) {
    Service service{"/usr/bin/vornalith", {"--service", "--config", word}};
    auto changed = service.install();
    ASSERT_FALSE(changed.ok());
    EXPECT_EQ(changed.error().message(), json::quoted(word) + " cannot appear in a systemd unit");
  }
  EXPECT_EQ(read_file(unit()), "before\n");
}

TEST_F(Systemd, StartsOrRestartsAfterReloadAndEnable) {
  Service service{"/usr/bin/vornalith", {"--service"}};
  ASSERT_FALSE(service.start(false).has_value());
  ASSERT_FALSE(service.start(true).has_value());
  EXPECT_EQ(calls(),
            "systemctl --user daemon-reload service=-\n"
            "systemctl --user enable vornalith.service service=-\n"
            "systemctl --user start vornalith.service service=-\n"
            "systemctl --user daemon-reload service=-\n"
            "systemctl --user enable vornalith.service service=-\n"
            "systemctl --user restart vornalith.service service=-\n");
}

TEST_F(Systemd, AFailedEnableStopsBeforeTheStart) {
  env_.set("FAKE_FAIL", "enable");
  auto error = Service{"/usr/bin/vornalith", {"--service"}}.start(false);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->message(),
            "systemctl --user enable vornalith.service failed: Failed to enable unit: Unit "
            "vornalith.service not found.");
  EXPECT_EQ(calls(),
            "systemctl --user daemon-reload service=-\n"
            "systemctl --user enable vornalith.service service=-\n");
}

TEST_F(Systemd, WithoutSystemctlSaysSo) {
  env_.set("PATH", dir_.path().string());
  auto error = service::run({"--user", "daemon-reload"});
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->message(), "run systemctl");
}

TEST_F(Systemd, DetachesWithoutTheServiceMark) {
  env_.set("VORNALITH_SERVICE", "1");
  auto config = dir_.path() / "config" / "vornalith" / "client.toml";
  auto log = Service::detach(config, {"up", "--wait", "0s", "--restart"}, "up.log");
  ASSERT_TRUE(log.ok()) << log.error().joined();
  auto expected_log = dir_.path() / "data" / "vornalith" / "up.log";
  EXPECT_EQ(log.value(), expected_log);
  EXPECT_TRUE(std::filesystem::is_directory(expected_log.parent_path()));
  EXPECT_EQ(calls(),
            "systemd-run service=-\n"
            "  --user\n  --collect\n  --quiet\n"
            "  --property\n  StandardOutput=append:" +
                expected_log.string() +
                "\n"
                "  --property\n  StandardError=append:" +
                expected_log.string() + "\n  " + service::current_executable().value().string() +
                "\n  --config\n  " + config.string() + "\n  up\n  --wait\n  0s\n  --restart\n");
}

TEST_F(Systemd, DetachReportsAFailedSystemdRun) {
  env_.set("FAKE_STATUS", "1");
  auto log = Service::detach(dir_.path() / "c.toml", {"update"}, "update.log");
  ASSERT_FALSE(log.ok());
  EXPECT_EQ(log.error().message(), "systemd-run failed with exit status: 1");

  env_.set("XDG_DATA_HOME", std::nullopt);
  env_.set("HOME", std::nullopt);
  auto nowhere = Service::detach(dir_.path() / "c.toml", {"update"}, "update.log");
  ASSERT_FALSE(nowhere.ok());
  EXPECT_EQ(nowhere.error().message(), "no local data directory");
}

}  // namespace
}  // namespace vornalith::client
