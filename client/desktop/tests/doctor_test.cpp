// The self-test in the test's own process on the real bridge's test source: the capture check's
// screenshot and first video frame, the cloud link's texts, the switches and scopes that skip
// checks, the portal hand-off; the shell check through the user's shell as the desktop finds it,
// what each way of failing reads like, and the command runner's time limit.
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "client/desktop/doctor.hpp"
#include "client/desktop/shell.hpp"
#include "client/desktop/tests/harness.hpp"
#include "client/local_server.hpp"
#include "client/report.hpp"
#include "client/tests/support.hpp"

namespace vornalith::client::testing {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

fs::path script(const fs::path& dir, const std::string& name, const std::string& body,
                fs::perms perms = fs::perms::owner_all) {
  auto path = dir / name;
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(path, perms);
  return path;
}

std::string account_shell() {
  const passwd* entry = ::getpwuid(::getuid());
  std::string shell = entry && entry->pw_shell ? entry->pw_shell : "";
  return !shell.empty() && ::access(shell.c_str(), X_OK) == 0 ? shell : "/bin/sh";
}

const std::vector<Scope> kAll = {Scope::kView, Scope::kControl, Scope::kShell};
const std::vector<Scope> kViewOnly = {Scope::kView};

TEST(Doctor, TheShellCheckRunsACommandThroughTheUsersShell) {
  TempDir dir;
  const fs::path here = dir.path();
  struct Case {
    const char* name;
    std::string shell;  // SHELL
    std::string home;   // HOME; empty: the process's own
    Outcome result;
    std::string detail;
  };
  const auto says = script(here, "says", "echo \"this is vornalith speaking\"");
  const auto silent = script(here, "silent", "echo '  it went wrong ' >&2");
  const auto fails = script(here, "fails", "echo vornalith; exit 3");
  const auto plain = script(here, "plain", "echo vornalith", fs::perms::owner_read);
  const std::vector<Case> cases = {
      {"the word among other text", says, "", Outcome::kOk, says.string() + " ran a command"},
      {"no word, something on standard error", silent, "", Outcome::kFailed,
       silent.string() + " exited with exit status: 0: it went wrong"},
      {"a failing status", fails, "", Outcome::kFailed,
       fails.string() + " exited with exit status: 3: "},
      {"SHELL not executable: the account's shell", plain, "", Outcome::kOk,
       account_shell() + " ran a command"},
      {"a home that is gone", says, (here / "gone").string(), Outcome::kFailed,
       "run " + says.string() + ": No such file or directory (os error 2)"},
  };
  Harness h;
  run([&]() -> asio::awaitable<void> {
    co_await h.start();
    // The variables go to the service rather than into the environment: setenv while the
    // service's threads run may pull the environment from under a getenv on one of them. And no
    // SCOPED_TRACE: this body resumes on any of the runtime's threads, and gtest's traces are
    // kept per thread.
    for (const Case& c : cases) {
      desktop::ShellVariables variables = desktop::ShellVariables::of_process();
      variables.shell = c.shell;
      if (!c.home.empty()) variables.home = c.home;
      h.context().shell_variables = variables;
      Doctor report = co_await desktop::doctor(h.context(), kAll, false);
      EXPECT_EQ(report.checks.shell.result, c.result)
          << c.name << ": " << report.checks.shell.detail;
      EXPECT_EQ(report.checks.shell.detail, c.detail) << c.name;
      EXPECT_EQ(report.ok, !report.checks.failed()) << c.name;
    }
  }());
}

TEST(Doctor, TheShellCheckIsSkippedWithoutShells) {
  struct Case {
    const char* name;
    bool shells;
    std::vector<Scope> scopes;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"shells off", false, kAll, "shells are off in client.toml"},
      {"shells off and no shell scope", false, kViewOnly, "shells are off in client.toml"},
      {"no shell scope", true, kViewOnly, "this session lacks the shell scope"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config = Harness::test_config();
    config.shell = c.shells;
    Harness h(config);
    run([&]() -> asio::awaitable<void> {
      co_await h.start();
      Doctor report = co_await desktop::doctor(h.context(), c.scopes, false);
      EXPECT_EQ(report.checks.shell.result, Outcome::kSkipped);
      EXPECT_EQ(report.checks.shell.detail, c.detail);
    }());
  }
}

TEST(Doctor, ChecksCaptureThroughAScreenshotAndAFirstVideoFrame) {
  Config config = Harness::test_config();
  Harness h(config);
  run([&]() -> asio::awaitable<void> {
    co_await h.start();
    const std::string encoder = h.context().encoders().at(0).name;
    Doctor report = co_await desktop::doctor(h.context(), kViewOnly, true);
    EXPECT_EQ(
        report.checks.capture,
        (Check{Outcome::kOk, "took a 1280\u00d7720 screenshot and encoded video with " + encoder}));
    // A caller without the control scope is not given the input check, asked for or not.
    EXPECT_EQ(report.checks.input,
              (Check{Outcome::kSkipped, "this session lacks the control scope"}));
    EXPECT_EQ(report.checks.shell,
              (Check{Outcome::kSkipped, "this session lacks the shell scope"}));
    EXPECT_EQ(report.checks.cloud, (Check{Outcome::kSkipped, "not joined to a cloud"}));
    EXPECT_TRUE(report.ok);
    EXPECT_TRUE(report.handoffs.empty());

    const std::vector<Scope> shell_only = {Scope::kShell};
    Doctor blind = co_await desktop::doctor(h.context(), shell_only, true);
    EXPECT_EQ(blind.checks.capture,
              (Check{Outcome::kSkipped, "this session lacks the view scope"}));
  }());
}

TEST(Doctor, TheCloudCheckReadsTheLinkState) {
  Config config = Harness::test_config();
  config.cloud = "https://cloud.example";
  config.token = "vlt_x";
  config.control = false;
  Harness h(config);
  run([&]() -> asio::awaitable<void> {
    co_await h.start();
    struct Case {
      const char* name;
      Link link;
      Check cloud;
    };
    const std::vector<Case> cases = {
        {"connecting", Link{false, std::nullopt},
         Check{Outcome::kFailed, "connecting to https://cloud.example"}},
        {"connected", Link{true, std::nullopt},
         Check{Outcome::kOk, "connected to https://cloud.example"}},
        {"last error", Link{false, "the cloud refused the token"},
         Check{Outcome::kFailed, "the cloud refused the token"}},
    };
    const std::vector<Scope> control_only = {Scope::kControl};
    for (const Case& c : cases) {
      h.context().link.send(c.link);
      Doctor report = co_await desktop::doctor(h.context(), control_only, true);
      EXPECT_EQ(report.checks.cloud, c.cloud) << c.name;
      EXPECT_EQ(report.ok, c.cloud.result != Outcome::kFailed) << c.name;
      // The switch in client.toml goes before the caller's scopes.
      EXPECT_EQ(report.checks.input, (Check{Outcome::kSkipped, "input is off in client.toml"}));
    }
  }());
}

TEST(Doctor, APortalHandoffFollowsAFailedCaptureOnWaylandOnly) {
  Checks failed;
  failed.capture = Check{Outcome::kFailed, "the bridge is starting"};
  Checks passed;
  passed.capture = Check{Outcome::kOk, "took it"};
  const std::string portal =
      "A person at office must allow sharing the screen and remote control in the desktop "
      "portal's dialog.";
  Env env;
  env.set("WAYLAND_DISPLAY", std::nullopt);
  EXPECT_TRUE(doctor_handoffs("office", {bridge::Permission::accessibility}, failed).empty());
  env.set("WAYLAND_DISPLAY", "");
  EXPECT_TRUE(doctor_handoffs("office", {}, passed).empty());
  const std::vector<Handoff> handoffs = doctor_handoffs("office", {}, failed);
  EXPECT_EQ(handoffs, (std::vector<Handoff>{Handoff{std::nullopt, portal}}));
  EXPECT_EQ(json::to_string(handoffs.at(0)), "{\"instructions\":\"" + portal + "\"}");
  Doctor starting = local::starting_report("office");
  EXPECT_EQ(starting.handoffs, handoffs);
  EXPECT_FALSE(starting.ok);
}

TEST(ShellCommand, AShellThatOverrunsItsTimeIsKilled) {
  auto ran = desktop::run_command("/bin/sh", "echo started; exec sleep 30",
                                  std::chrono::milliseconds(300));
  ASSERT_TRUE(ran.ok()) << ran.error().joined();
  EXPECT_FALSE(ran.value().has_value());

  // What the shell started goes with it, even when it holds the output open.
  TempDir dir;
  const fs::path pid_file = dir.path() / "pid";
  auto held =
      desktop::run_command("/bin/sh", "sleep 30 & echo $! > " + pid_file.string() + "; wait",
                           std::chrono::milliseconds(300));
  ASSERT_TRUE(held.ok()) << held.error().joined();
  EXPECT_FALSE(held.value().has_value());
  const pid_t child = std::stoi(read_file(pid_file));
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    // Killed, then reaped by whoever adopted it: no such process, or a zombie on its way out.
    const std::string stat = read_file("/proc/" + std::to_string(child) + "/stat");
    gone = stat.empty() || stat.find(") Z") != std::string::npos;
    if (!gone) ::usleep(10'000);
  }
  EXPECT_TRUE(gone);

  auto done =
      desktop::run_command("/bin/sh", "echo out; echo err >&2; exit 4", std::chrono::seconds(10));
  ASSERT_TRUE(done.ok() && done.value());
  EXPECT_EQ(done.value()->out, "out\n");
  EXPECT_EQ(done.value()->err, "err\n");
  EXPECT_EQ(done.value()->status, "exit status: 4");
  EXPECT_FALSE(done.value()->success);
}

}  // namespace
}  // namespace vornalith::client::testing
