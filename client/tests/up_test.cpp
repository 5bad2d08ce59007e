#include "client/up.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "client/config.hpp"
#include "client/tests/local_socket_support.hpp"
#include "client/tests/support.hpp"
#include "peer/local_client.hpp"

namespace vornalith::client {
namespace {

using namespace std::chrono_literals;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

class FakeParts : public Parts {
 public:
  PermissionReport report{{}, true};
  int permission_runs = 0;

  boost::asio::awaitable<Result<PermissionReport>> permissions(const std::filesystem::path&,
                                                               std::uint64_t, bool) override {
    ++permission_runs;
    co_return report;
  }
  std::optional<Error> link_commands() override { return std::nullopt; }
};

// A private home with the stand-ins for systemctl and systemd-run first on PATH (systemctl starts
// fake_desktop.py on the configuration's socket), and a stand-in cloud on loopback.
class Up : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("PATH", std::string(CLIENT_TEST_DIR) + ":" + std::getenv("PATH"));
    env_.set("HOME", dir_.path().string());
    env_.set("XDG_CONFIG_HOME", (dir_.path() / "config").string());
    env_.set("XDG_DATA_HOME", (dir_.path() / "data").string());
    env_.set("FAKE_LOG", (dir_.path() / "systemd.log").string());
    env_.set("FAKE_PIDFILE", pidfile_.string());
    env_.set("FAKE_SOCKET", peer::local::endpoint(config_).string());
    for (const char* name :
         {"FAKE_NO_DESKTOP", "FAKE_FAIL", "FAKE_SERVICE", "FAKE_VERSION", "FAKE_CONNECTED",
          "FAKE_ERROR", "FAKE_STARTING", "VORNALITH_SERVICE", "WAYLAND_DISPLAY"}) {
      env_.set(name, std::nullopt);
    }
    start_cloud("0");
  }
  void TearDown() override {
    stop_desktop();
    cloud_server_.reset();
  }

  void start_cloud(std::string mode) {
    cloud_server_.reset();
    cloud_server_.emplace(cloud_log_, std::move(mode));
    cloud_ = cloud_server_->url();
  }

  void stop_desktop() {
    if (!std::filesystem::exists(pidfile_)) return;
    pid_t pid = std::stoi(read_file(pidfile_));
    ::kill(pid, SIGKILL);
    std::filesystem::remove(pidfile_);
  }

  // Runs `up`; its standard error and output land in err_ and out_.
  Result<up::Outcome> up(command::Up command) {
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    auto outcome =
        testing::run([&]() -> boost::asio::awaitable<std::optional<Result<up::Outcome>>> {
          co_return co_await up::run(command, config_, parts_, timing_);
        }());
    err_ = ::testing::internal::GetCapturedStderr();
    out_ = ::testing::internal::GetCapturedStdout();
    return std::move(*outcome);
  }

  command::Up with_code(std::string code) {
    command::Up c;
    c.cloud = cloud_ + "/";
    c.code = std::move(code);
    return c;
  }

  std::string systemd_calls() const { return read_file(dir_.path() / "systemd.log"); }
  std::string cloud_calls() const { return read_file(cloud_log_); }
  void forget_calls() {
    std::filesystem::remove(dir_.path() / "systemd.log");
    std::filesystem::remove(cloud_log_);
  }

  TempDir dir_;
  testing::Env env_;
  std::filesystem::path config_ = dir_.path() / "config" / "vornalith" / "client.toml";
  std::filesystem::path pidfile_ = dir_.path() / "desktop.pid";
  std::filesystem::path cloud_log_ = dir_.path() / "cloud.log";
  std::optional<testing::FakeCloud> cloud_server_;
  std::string cloud_;
  FakeParts parts_;
  up::Timing timing_{5s, 50ms, 400ms, 50ms, local::AskOptions{5s}};
  std::string err_, out_;
};

constexpr std::string_view kRestartCalls =
    "systemctl --user daemon-reload service=-\n"
    "systemctl --user enable vornalith.service service=-\n"
    "systemctl --user restart vornalith.service service=-\n";

TEST_F(Up, APairingCodeBecomesASavedTokenAndARunningService) {
  auto outcome = up(with_code("PAIR-OK"));
  ASSERT_TRUE(outcome.ok()) << outcome.error().joined() << err_;
  EXPECT_EQ(std::get<PermissionReport>(outcome.value()), (PermissionReport{{}, true}));
  EXPECT_EQ(err_, "Joined " + cloud_ +
                      " as office-pc.\nStarted the systemd user unit "
                      "vornalith.service, running vornalith 0.4.10.\n");
  auto saved = Config::load(config_);
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved.value().token, "vlt_minted");
  EXPECT_EQ(saved.value().name, "office-pc");
  // Saved without the final "/".
  EXPECT_EQ(saved.value().cloud, cloud_);
  struct stat st {};
  ASSERT_EQ(::stat(config_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The unit names the configuration, which is not the default one here... unless it is.
  std::string unit = read_file(dir_.path() / "config" / "systemd" / "user" / "vornalith.service");
  EXPECT_NE(unit.find("\" \"--service\"\n"), std::string::npos) << unit;
  EXPECT_EQ(systemd_calls(), kRestartCalls);
  std::string requests = cloud_calls();
  EXPECT_NE(requests.find("\"path\": \"/api/me\", \"auth\": null"), std::string::npos) << requests;
  EXPECT_NE(requests.find("\"body\": \"{\\\"code\\\":\\\"PAIR-OK\\\"}\""), std::string::npos)
      << requests;
  EXPECT_EQ(parts_.permission_runs, 1);

  // Again: nothing that works changes.
  forget_calls();
  auto mtime = std::filesystem::last_write_time(config_);
  auto second = up(with_code("IGNORED"));
  ASSERT_TRUE(second.ok()) << second.error().joined() << err_;
  EXPECT_EQ(err_, "Joined " + cloud_ +
                      " as office-pc.\nKept the systemd user unit "
                      "vornalith.service, running vornalith 0.4.10.\n");
  EXPECT_EQ(std::filesystem::last_write_time(config_), mtime);
  EXPECT_EQ(systemd_calls(),
            "systemctl --user daemon-reload service=-\n"
            "systemctl --user enable vornalith.service service=-\n"
            "systemctl --user start vornalith.service service=-\n");
  // The saved token went to /api/me, and the code was never redeemed.
  std::string again = cloud_calls();
  EXPECT_NE(again.find("\"auth\": \"Bearer vlt_minted\""), std::string::npos) << again;
  EXPECT_EQ(again.find("/api/redeem"), std::string::npos) << again;
}

TEST_F(Up, RefusalsBeforeAnythingIsWritten) {
  struct Case {
    command::Up command;
    std::string error;
  } cases[] = {
      {command::Up{}, "which cloud? pass --cloud <url>"},
      {with_code("WRONG"), "wrong or expired code"},
      {command::Up{cloud_ + "//"},
       cloud_ + " needs a pairing code: choose Add a desktop there and pass --code"},
      {command::Up{"http://127.0.0.1:1"}, "reach http://127.0.0.1:1"},
  };
  for (const auto& c : cases) {
    auto outcome = up(c.command);
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().message(), c.error);
  }
  EXPECT_FALSE(std::filesystem::exists(config_));
  EXPECT_EQ(systemd_calls(), "");
}

TEST_F(Up, ASavedTokenNeverGoesToAnotherCloud) {
  Config saved = Config::defaults();
  saved.cloud = "https://elsewhere.example/";
  saved.token = "vlt_saved";
  ASSERT_FALSE(saved.save(config_).has_value());
  auto outcome = up(with_code("PAIR-OK"));
  ASSERT_TRUE(outcome.ok()) << outcome.error().joined();
  std::string requests = cloud_calls();
  EXPECT_EQ(requests.find("vlt_saved"), std::string::npos) << requests;
  EXPECT_EQ(Config::load(config_).value().cloud, cloud_);
}

TEST_F(Up, ASavedAddressWithASlashIsRewrittenAndTheServiceRestarted) {
  Config saved = Config::defaults();
  saved.cloud = cloud_ + "/";
  saved.token = "vlt_saved";
  saved.name = "kept-name";
  ASSERT_FALSE(saved.save(config_).has_value());
  // Installed and running already.
  auto first = up(command::Up{cloud_});
  ASSERT_TRUE(first.ok()) << first.error().joined() << err_;
  EXPECT_EQ(Config::load(config_).value().cloud, cloud_);
  EXPECT_EQ(err_, "Joined " + cloud_ +
                      " as kept-name.\nStarted the systemd user unit "
                      "vornalith.service, running vornalith 0.4.10.\n");
  forget_calls();
  // The same address with a "/" added reuses the token and writes nothing.
  auto second = up(command::Up{cloud_ + "/"});
  ASSERT_TRUE(second.ok()) << second.error().joined();
  EXPECT_NE(err_.find("Kept the systemd user unit"), std::string::npos) << err_;
  EXPECT_EQ(Config::load(config_).value().cloud, cloud_);
}

TEST_F(Up, DecidesBetweenRestartKeepAndRefusal) {
  // Installed, joined and running as the service first.
  ASSERT_TRUE(up(with_code("PAIR-OK")).ok()) << err_;
  struct Case {
    std::string name;
    std::optional<std::string> version;  // of the running desktop
    bool service;
    bool restart_flag;
    std::string outcome;  // the start line's word, or the error's beginning
  } cases[] = {
      {"same version", std::nullopt, true, false, "Kept"},
      {"older version", "0.4.9", true, false, "Restarted"},
      {"by hand", std::nullopt, false, false, "vornalith 0.4.10 is running outside the service"},
      {"by hand, --restart", std::nullopt, false, true, "Restarted"},
  };
  for (const auto& c : cases) {
    stop_desktop();
    env_.set("FAKE_VERSION", c.version);
    env_.set("FAKE_SERVICE", c.service ? "1" : "0");
    // The desktop that runs now, started as the service's would be.
    {
      std::string command = "setsid /usr/bin/python3 " +
                            testing::test_file("fake_desktop.py").string() + " " +
                            peer::local::endpoint(config_).string() +
                            " </dev/null >/dev/null 2>&1 & echo $! > " + pidfile_.string();
      ASSERT_EQ(std::system(command.c_str()), 0);
    }
    // Answering, not merely a socket file left by the one before.
    for (int i = 0; i < 250; ++i) {
      int fd = testing::connect_to(peer::local::endpoint(config_));
      if (fd >= 0) {
        testing::send_all(fd, "{\"type\":\"status\"}\n");
        std::string reply = testing::receive(fd, 2s);
        ::close(fd);
        if (reply.find("\"pid\":" + read_file(pidfile_).substr(
                                        0, read_file(pidfile_).size() - 1)) != std::string::npos) {
          break;
        }
      }
      std::this_thread::sleep_for(20ms);
    }
    // The desktop that a restart brings up is the service's, of this version.
    env_.set("FAKE_VERSION", std::nullopt);
    env_.set("FAKE_SERVICE", "1");
    command::Up command{cloud_};
    command.restart = c.restart_flag;
    forget_calls();
    auto outcome = up(command);
    if (c.outcome.starts_with("vornalith ")) {
      ASSERT_FALSE(outcome.ok()) << c.name;
      EXPECT_TRUE(outcome.error().message().starts_with(c.outcome)) << outcome.error().message();
      EXPECT_NE(outcome.error().message().find("(pid "), std::string::npos);
      EXPECT_EQ(systemd_calls().find(" start"), std::string::npos) << c.name;
      continue;
    }
    ASSERT_TRUE(outcome.ok()) << c.name << ": " << outcome.error().joined();
    EXPECT_NE(err_.find(c.outcome + " the systemd user unit vornalith.service, running vornalith "
                                    "0.4.10."),
              std::string::npos)
        << c.name << ": " << err_;
    bool restarted = systemd_calls().find("restart vornalith.service") != std::string::npos;
    EXPECT_EQ(restarted, c.outcome == "Restarted") << c.name;
  }
}

TEST_F(Up, InsideTheServiceARestartDetaches) {
  env_.set("VORNALITH_SERVICE", "1");
  command::Up command = with_code("PAIR-OK");
  command.json = true;
  auto outcome = up(command);
  ASSERT_TRUE(outcome.ok()) << outcome.error().joined();
  auto* detached = std::get_if<up::Detached>(&outcome.value());
  ASSERT_NE(detached, nullptr);
  auto log = dir_.path() / "data" / "vornalith" / "up.log";
  EXPECT_EQ(detached->log, log);
  EXPECT_EQ(out_, "{\"detached\":true,\"log\":\"" + log.string() + "\"}\n");
  std::string calls = systemd_calls();
  EXPECT_TRUE(calls.starts_with("systemd-run service=-\n")) << calls;
  EXPECT_NE(calls.find("  up\n  --wait\n  0s\n  --restart\n"), std::string::npos) << calls;
  EXPECT_EQ(calls.find("systemctl"), std::string::npos) << calls;

  // Without --json a person reads where the output went.
  command.json = false;
  ASSERT_TRUE(up(command).ok());
  EXPECT_NE(err_.find("Restarting the systemd user unit vornalith.service outside this desktop's "
                      "own processes, since that ends this shell; its output goes to " +
                      log.string() + "."),
            std::string::npos)
      << err_;
}

TEST_F(Up, DeviceSignInHandsOffOneLine) {
  start_cloud("1");
  command::Up command{cloud_};
  command.json = true;
  command.name = "lab-pc";
  auto outcome = up(command);
  ASSERT_TRUE(outcome.ok()) << outcome.error().joined() << err_;
  EXPECT_EQ(out_,
            "{\"handoff\":{\"code\":\"ABCD-EFGH\",\"url\":\"https://cloud.example/"
            "device?code=ABCD-EFGH\"}}\n");
  EXPECT_EQ(Config::load(config_).value().token, "vlt_device");
  EXPECT_EQ(Config::load(config_).value().name, "lab-pc");
  std::string requests = cloud_calls();
  EXPECT_NE(requests.find("{\\\"device_code\\\":\\\"dev-1\\\",\\\"kind\\\":\\\"desktop\\\","
                          "\\\"name\\\":\\\"lab-pc\\\"}"),
            std::string::npos)
      << requests;
}

TEST_F(Up, ASignInNobodyConfirmsExpires) {
  start_cloud("pending");
  auto outcome = up(command::Up{cloud_});
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().message(), "sign-in expired; try again");
  EXPECT_EQ(err_,
            "Open https://cloud.example/device?code=ABCD-EFGH and confirm the code ABCD-EFGH\n");
  EXPECT_FALSE(std::filesystem::exists(config_));
}

TEST_F(Up, MissingPermissionsComeBackAsTheReport) {
  parts_.report = PermissionReport{{bridge::Permission::screen_recording}, false};
  auto outcome = up(with_code("PAIR-OK"));
  ASSERT_TRUE(outcome.ok()) << outcome.error().joined();
  EXPECT_EQ(std::get<PermissionReport>(outcome.value()), parts_.report);
}

TEST_F(Up, ADesktopThatNeverConnectsIsNamedWithItsError) {
  env_.set("FAKE_CONNECTED", "0");
  env_.set("FAKE_ERROR", "connect to ws://x/signal: refused");
  env_.set("FAKE_CLOUD", "https://c.example");
  auto outcome = up(with_code("PAIR-OK"));
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().message(),
            "desktop has not connected to https://c.example: connect to ws://x/signal: refused");
}

TEST_F(Up, AServiceThatNeverAnswersIsReported) {
  env_.set("FAKE_NO_DESKTOP", "1");
  timing_.start_time_limit = 300ms;
  auto outcome = up(with_code("PAIR-OK"));
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().message(),
            "the systemd user unit vornalith.service did not start; see `journalctl --user -u "
            "vornalith.service`");
  ASSERT_FALSE(outcome.error().causes().empty());
  EXPECT_EQ(outcome.error().causes()[0],
            "no vornalith is running for " + config_.string() + "; run `vornalith up`");
  // The token minted before stays saved for the next try.
  EXPECT_EQ(Config::load(config_).value().token, "vlt_minted");
}

}  // namespace
}  // namespace vornalith::client
