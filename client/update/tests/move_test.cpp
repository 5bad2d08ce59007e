// `vornalith update` moving a service: release 0.4.10 runs as the systemd user service (stand-ins
// for systemctl and systemd-run, and a stand-in desktop on the local socket that answers as the
// release its unit starts), a newer release comes from the release host, and the update moves the
// service to it, checked by the doctor before and after; a release that fails a check it passed
// before is moved away from and rejected. Inside a service's own process the update detaches.
#include <gtest/gtest.h>

#include <signal.h>

#include "client/tests/support.hpp"
#include "client/update/tests/support.hpp"
#include "peer/local_client.hpp"

namespace vornalith::client::update::testing {
namespace {

class Move : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.emplace(host_);
    Env& env = home_->env();
    env.set("PATH", script("systemctl").parent_path().string() + ":" +
                        std::string(CLIENT_TEST_DIR) + ":" + std::getenv("PATH"));
    env.set("FAKE_LOG", (home_->path() / "systemd.log").string());
    env.set("FAKE_PIDFILE", pidfile().string());
    env.set("FAKE_SOCKET", peer::local::endpoint(home_->config()).string());
    env.set("FAKE_NO_CAPTURE_IN", std::nullopt);
    cloud_.emplace(home_->path() / "cloud.log", "0");
    // The service of release 0.4.10, joined to the cloud, its commands linked.
    Ran up = home_->vornalith({"up", "--cloud", cloud_->url(), "--code", "PAIR-OK"});
    ASSERT_EQ(up.status, 0) << up.err;
  }
  void TearDown() override {
    if (fs::exists(pidfile())) ::kill(std::stoi(read_file(pidfile())), SIGKILL);
  }
  fs::path pidfile() const { return home_->path() / "desktop.pid"; }
  std::string unit() const {
    return read_file(home_->path() / ".config" / "systemd" / "user" / "vornalith.service");
  }
  void publish(const std::string& version) {
    const fs::path archive = dir_.path() / (version + ".zip");
    make_zip(archive, release_entries(version, 0, true));
    host_.publish(version, archive);
  }

  ReleaseHost host_;
  TempDir dir_;
  std::optional<Home> home_;
  std::optional<client::testing::FakeCloud> cloud_;
};

TEST_F(Move, MovesTheServiceToTheNewRelease) {
  EXPECT_EQ(fs::read_symlink(home_->bin() / "vornalith"), home_->running() / "vornalith");
  publish("0.4.11");
  Ran ran = home_->vornalith({"update"});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_TRUE(
      ran.err.starts_with("Downloading vornalith 0.4.11\u2026\n"
                          "Moving the service to vornalith 0.4.11\u2026\n"))
      << ran.err;
  EXPECT_TRUE(ran.err.ends_with("Updated to vornalith 0.4.11.\n")) << ran.err;
  const fs::path next = home_->versions() / "0.4.11";
  EXPECT_NE(unit().find("ExecStart=\"" + (next / "vornalith-real").string() + "\""),
            std::string::npos)
      << unit();
  EXPECT_EQ(fs::read_symlink(home_->bin() / "vornalith"), next / "vornalith");
  EXPECT_EQ(fs::read_symlink(home_->bin() / "kest"), next / "kest");
  // The new release and the one the command ran from stay; nothing else.
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(home_->versions()))
    left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"0.4.10", "0.4.11"}));
  EXPECT_NE(read_file(home_->path() / "systemd.log").find("systemctl --user restart"),
            std::string::npos);
}

TEST_F(Move, MovesBackFromAReleaseThatFailsACheckThatPassedBefore) {
  const auto before = home_->snapshot();
  home_->env().set("FAKE_NO_CAPTURE_IN", "0.4.12");
  publish("0.4.12");
  Ran ran = home_->vornalith({"update"});
  EXPECT_EQ(ran.status, 1) << ran.err;
  EXPECT_NE(ran.err.find("vornalith 0.4.12 fails its capture check, which passed before: "
                         "screenshot: no display; moving back to 0.4.10.\n"),
            std::string::npos)
      << ran.err;
  EXPECT_NE(unit().find("ExecStart=\"" + (home_->running() / "vornalith").string() + "\""),
            std::string::npos)
      << unit();
  // Only the rejection mark is left of the new release; the old one is untouched.
  auto after = home_->snapshot();
  EXPECT_EQ(after.erase("0.4.12.rejected"), 1u);
  EXPECT_EQ(after, before);
  EXPECT_EQ(read_file(home_->versions() / "0.4.12.rejected"), "");
  // A prepared release that is no longer the catalog's is left alone.
  Ran stale = home_->vornalith({"update", "--prepared", "0.4.11"});
  EXPECT_EQ(stale.status, 0);
  EXPECT_EQ(stale.err,
            "vornalith 0.4.11 is no longer the release to move to; leaving it to the next "
            "check.\n");
}

TEST_F(Move, DetachesInsideTheServicesOwnProcesses) {
  publish("0.4.11");
  home_->env().set("VORNALITH_SERVICE", "1");
  Ran ran = home_->vornalith({"update", "--prepared", "0.4.11", "--json"});
  EXPECT_EQ(ran.status, 0) << ran.err;
  const fs::path log = home_->versions().parent_path() / "update.log";
  EXPECT_EQ(ran.out, "{\"detached\":true,\"log\":\"" + log.string() + "\"}\n");
  const std::string recorded = read_file(home_->path() / "systemd.log");
  // Neither --prepared nor --json goes on; the service mark does not either.
  EXPECT_NE(recorded.find("systemd-run service=-\n"), std::string::npos) << recorded;
  EXPECT_NE(recorded.find("  --config\n  " + home_->config().string() + "\n  update\n"),
            std::string::npos)
      << recorded;
  EXPECT_EQ(recorded.find("--prepared"), std::string::npos);
  EXPECT_FALSE(fs::exists(home_->versions() / "0.4.11"));
}

}  // namespace
}  // namespace vornalith::client::update::testing
