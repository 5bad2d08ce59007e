// `vornalith` run as a person runs it: the real program, its output as a person reads it.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "client/config.hpp"
#include "client/tests/support.hpp"
#include "peer/local_client.hpp"

namespace vornalith::client {
namespace {

using testing::read_file;
using testing::run_program;
using testing::TempDir;

// A copy of the program with the bridge beside it, a private home, and the systemd stand-ins
// first on PATH.
class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(bin_);
    std::filesystem::copy_file(VORNALITH_EXE, bin_ / "vornalith");
    std::filesystem::copy_file(VORNALITH_BRIDGE_EXE, bin_ / "vornalith-bridge");
    env_.set("PATH", std::string(CLIENT_TEST_DIR) + ":" + std::getenv("PATH"));
    env_.set("HOME", dir_.path().string());
    for (const char* name :
         {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "VORNALITH_CLOUD",
          "VORNALITH_SERVICE", "FAKE_NO_DESKTOP", "FAKE_ENV_LOG", "FAKE_SERVICE", "FAKE_CONNECTED",
          "FAKE_MISSING", "FAKE_FAIL"}) {
      env_.set(name, std::nullopt);
    }
    env_.set("FAKE_LOG", (dir_.path() / "systemd.log").string());
    env_.set("FAKE_PIDFILE", pidfile_.string());
    env_.set("FAKE_SOCKET", peer::local::endpoint(config_).string());
  }
  void TearDown() override {
    if (std::filesystem::exists(pidfile_)) ::kill(std::stoi(read_file(pidfile_)), SIGKILL);
  }
  // The bridge's stand-in in place of the bridge, for answers the bridge never gives.
  void fake_bridge() {
    std::filesystem::copy_file(testing::test_file("vornalith-bridge"), bin_ / "vornalith-bridge",
                               std::filesystem::copy_options::overwrite_existing);
  }
  testing::Ran vornalith(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), (bin_ / "vornalith").string());
    return run_program(arguments);
  }

  TempDir dir_;
  testing::Env env_;
  std::filesystem::path bin_ = dir_.path() / "bin";
  std::filesystem::path config_ = dir_.path() / ".config" / "vornalith" / "client.toml";
  std::filesystem::path pidfile_ = dir_.path() / "desktop.pid";
};

TEST_F(Program, HelpVersionAndUsage) {
  auto help = vornalith({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(
      help.out.starts_with("Makes this computer reachable from your vornalith cloud.\n\n"
                           "`vornalith up --cloud <url> --code <code>` sets it up; run "
                           "with no command, it is the desktop that service runs.\n"))
      << help.out;
  EXPECT_EQ(help.err, "");
  auto version = vornalith({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "vornalith 0.4.10\n");
  auto usage = vornalith({"status", "--local"});
  EXPECT_EQ(usage.status, 2);
  EXPECT_EQ(usage.out, "");
  EXPECT_EQ(usage.err,
            "error: The following argument was not expected: --local\n\nUsage: vornalith status "
            "[OPTIONS]\n\nFor more information, try '--help'.\n");
  // A usage error happens before the log starts.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / ".local" / "state"));
}

TEST_F(Program, ErrorsEndWithStatusOneAndTheirCauses) {
  struct Case {
    std::vector<std::string> arguments;
    std::string err;
  } cases[] = {
      {{}, "Error: not joined to a cloud yet; run `vornalith up --cloud <url> --code <code>`\n"},
      {{"doctor"},
       "Error: no vornalith is running for " + config_.string() +
           "; run `vornalith up`\n\nCaused by:\n    "},
      {{"--config", "", "logs"}, "error: --config: a value is required"},
      {{"--config", "relative.toml", "verify", "/nonexistent-dir"}, "Error: "},
  };
  for (const auto& c : cases) {
    auto ran = vornalith(c.arguments);
    EXPECT_EQ(ran.status, c.err.starts_with("error:") ? 2 : 1) << ran.err;
    EXPECT_TRUE(ran.err.starts_with(c.err)) << ran.err;
  }
}

TEST_F(Program, AgentCursorRewritesTheFileAndStatusReports) {
  auto cursor = vornalith({"agent-cursor", "cartoon"});
  EXPECT_EQ(cursor.status, 0) << cursor.err;
  EXPECT_EQ(cursor.out, "");
  EXPECT_EQ(Config::load(config_).value().agent_cursor, bridge::AgentCursor::cartoon);

  auto text = vornalith({"status"});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out, config::host_name() + ": not connected\n");
  fake_bridge();
  env_.set("FAKE_MISSING", "[\"screen_recording\",\"accessibility\"]");
  auto json = vornalith({"status", "--json"});
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out,
            "{\"agent_cursor\":\"cartoon\",\"cloud\":\"\",\"connected\":false,\"error\":null,"
            "\"missing\":[\"screen_recording\",\"accessibility\"],\"name\":\"" +
                config::host_name() +
                "\",\"needed\":[],\"running\":false,\"signed_in\":false,\"starting\":false}\n");
  env_.set("FAKE_MISSING", "not json");
  auto broken = vornalith({"status"});
  EXPECT_EQ(broken.status, 1);
  EXPECT_TRUE(broken.err.starts_with("Error: read vornalith-bridge's permissions\n")) << broken.err;
}

TEST_F(Program, UpWithAPairingCodeThenStatus) {
  testing::FakeCloud cloud(dir_.path() / "cloud.log", "0");
  auto up = vornalith({"up", "--cloud", cloud.url(), "--code", "PAIR-OK"});
  // Through the permission wizard to its end; the program is no installed release, so the
  // commands on the PATH are left alone.
  EXPECT_EQ(up.status, 0) << up.err;
  EXPECT_EQ(up.err, "Joined " + cloud.url() +
                        " as office-pc.\nStarted the systemd user unit vornalith.service, running "
                        "vornalith 0.4.10.\n");
  EXPECT_EQ(up.out, "The desktop has the OS permissions it needs.\n");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / ".local" / "bin"));
  struct stat st {};
  ASSERT_EQ(::stat(config_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(read_file(config_).find("token = \"vlt_minted\"\n"), std::string::npos);
  std::string unit = read_file(dir_.path() / ".config" / "systemd" / "user" / "vornalith.service");
  EXPECT_NE(unit.find("ExecStart=\"" + (bin_ / "vornalith").string() + "\" \"--service\"\n"),
            std::string::npos)
      << unit;

  auto status = vornalith({"status"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_EQ(status.out, "office-pc: connected\n");
  auto json = vornalith({"status", "--json"});
  EXPECT_EQ(json.out,
            "{\"agent_cursor\":\"retro\",\"cloud\":\"" + cloud.url() +
                "\",\"connected\":true,\"error\":null,\"missing\":[],\"name\":\"office-pc\","
                "\"needed\":[],\"running\":true,\"signed_in\":true,\"starting\":false}\n");
}

TEST_F(Program, ThePermissionWizardHandsOffWhatIsMissingOnce) {
  fake_bridge();
  const std::string both = "[\"screen_recording\",\"accessibility\"]";
  const std::string recording_handoff =
      "{\"handoff\":{\"instructions\":\"Turn on Vornalith Bridge under System Settings \u203a "
      "Privacy & Security \u203a Screen Recording.\",\"permission\":\"screen_recording\"}}\n";
  struct Case {
    const char* name;
    std::string missing;
    std::string toml;
    std::vector<std::string> arguments;
    int status;
    std::string out;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"nothing missing",
       "[]",
       "",
       {"permissions", "--json"},
       0,
       "{\"permissions\":{\"missing\":[],\"needed\":[]}}\n{\"ok\":true,\"missing\":[]}\n",
       ""},
      {"nothing missing, text",
       "[]",
       "",
       {"permissions"},
       0,
       "The desktop has the OS permissions it needs.\n",
       ""},
      {"no time to hand off",
       both,
       "",
       {"permissions", "--wait", "0s", "--json"},
       1,
       "{\"permissions\":{\"missing\":[\"screen_recording\",\"accessibility\"],\"needed\":[]}}\n"
       "{\"ok\":false,\"missing\":[\"screen_recording\",\"accessibility\"]}\n",
       ""},
      // One look, the first hand-off, a second look that changes nothing, then the deadline.
      {"the first one handed off once",
       both,
       "",
       {"permissions", "--wait", "4s", "--json"},
       1,
       "{\"permissions\":{\"missing\":[\"screen_recording\",\"accessibility\"],\"needed\":[]}}\n" +
           recording_handoff +
           "{\"ok\":false,\"missing\":[\"screen_recording\",\"accessibility\"]}\n",
       ""},
      {"accessibility ignored with control off",
       "[\"accessibility\"]",
       "control = false\n",
       {"permissions", "--wait", "0s"},
       0,
       "The desktop has the OS permissions it needs.\n",
       ""},
      {"text lines",
       both,
       "",
       {"permissions", "--wait", "0s"},
       1,
       "",
       "Vornalith Bridge still lacks Screen Recording; run `vornalith permissions` to continue "
       "setup.\nVornalith Bridge still lacks Accessibility; run `vornalith permissions` to "
       "continue setup.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env_.set("FAKE_MISSING", c.missing);
    testing::write_file(config_, c.toml);
    auto ran = vornalith(c.arguments);
    EXPECT_EQ(ran.status, c.status) << ran.err;
    EXPECT_EQ(ran.out, c.out);
    EXPECT_EQ(ran.err, c.err);
  }

  // A second wizard does not wait for the first.
  const auto lock = dir_.path() / ".local" / "share" / "vornalith" / "permissions.lock";
  const int held = ::open(lock.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  auto second = vornalith({"permissions"});
  EXPECT_EQ(second.status, 1);
  EXPECT_TRUE(
      second.err.starts_with("Error: another vornalith permission wizard is already "
                             "running; finish or close it first\n\nCaused by:\n"))
      << second.err;
  ::close(held);
}

TEST_F(Program, TheServiceMarkReachesWhatItStarts) {
  fake_bridge();
  auto log = dir_.path() / "env.log";
  env_.set("FAKE_ENV_LOG", log.string());
  EXPECT_EQ(vornalith({"status"}).status, 0);
  EXPECT_EQ(vornalith({"--service", "status"}).status, 0);
  EXPECT_EQ(read_file(log), "service=-\nservice=1\n");
}

TEST_F(Program, VerifySaysWhatItChecked) {
  auto release = dir_.path() / "release";
  testing::write_file(release / "bin" / "vornalith", "x");
  auto good = vornalith({"verify", release.string()});
  EXPECT_EQ(good.status, 0) << good.err;
  EXPECT_EQ(good.out, release.string() +
                          " holds no links and every file reads; its signatures were not "
                          "checked.\n");
  std::filesystem::create_symlink("/etc/passwd", release / "bin" / "link");
  auto linked = vornalith({"verify", release.string()});
  EXPECT_EQ(linked.status, 1);
  EXPECT_EQ(linked.out, "");
  EXPECT_EQ(linked.err,
            "Error: the release holds a link, " + (release / "bin" / "link").string() + "\n");
}

}  // namespace
}  // namespace vornalith::client
