// `vornalith doctor` end to end: the real program asks a running desktop over its local socket and
// prints the table or the JSON line, on the bridge's test source and on a real X11 screen (a
// private Xvfb).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "client/desktop/tests/program.hpp"
#include "proto/doctor.hpp"
#include "proto/json/codec.hpp"

namespace vornalith::client::testing {
namespace {

// A private X server for the life of the object; DISPLAY names it meanwhile.
class XServer {
 public:
  XServer() {
    // Another X server started at the same moment may take the display this one picked, which
    // then ends at once: start again.
    for (int attempt = 0; attempt < 5; ++attempt) {
      std::optional<std::string> display = start();
      if (!display) continue;
      env_.set("DISPLAY", *display);
      env_.set("WAYLAND_DISPLAY", std::nullopt);
      return;
    }
    throw std::runtime_error("Xvfb did not start");
  }
  ~XServer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

 private:
  // The display once the server listens on it and has stayed up for a moment.
  std::optional<std::string> start() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 3);
      ::execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "1024x768x24", "-nolisten", "tcp",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    char number[16] = {};
    const ssize_t n = ::read(fds[0], number, sizeof number - 1);
    ::close(fds[0]);
    std::string digits(number, n > 0 ? static_cast<std::size_t>(n) : 0);
    while (!digits.empty() && digits.back() == '\n')
      digits.pop_back();
    const std::string socket = "/tmp/.X11-unix/X" + digits;
    for (int i = 0; i < 50 && !digits.empty(); ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) break;
      if (i >= 10 && std::filesystem::exists(socket)) return ":" + digits;
      ::usleep(20'000);
    }
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return std::nullopt;
  }

  pid_t pid_ = -1;
  Env env_;
};

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    out.push_back(text.substr(start, end - start));
  return out;
}

// Runs both forms of the command against `desktop` and checks what they agree on.
void doctor_answers(Desktop& desktop, const std::string& width_height, Outcome input) {
  const std::string exe = (desktop.bin() / "vornalith").string();
  const std::string config = desktop.config().string();
  Ran text = run_program({exe, "--config", config, "doctor"});
  EXPECT_EQ(text.status, 0) << text.out << text.err;
  EXPECT_EQ(text.err, "");
  const std::vector<std::string> table = lines(text.out);
  ASSERT_EQ(table.size(), 5u) << text.out;
  EXPECT_TRUE(table[0].ends_with(" 0.4.10 on linux")) << table[0];
  EXPECT_EQ(table[1], "  cloud    skipped  not joined to a cloud");
  EXPECT_TRUE(table[2].starts_with("  capture  ok       took a " + width_height +
                                   " screenshot and encoded video with "))
      << table[2];
  EXPECT_TRUE(
      table[3].starts_with("  input    " + std::string(json::Codec<Outcome>::name(input)) + " "))
      << table[3];
  EXPECT_TRUE(table[4].starts_with("  shell    ok       ") && table[4].ends_with(" ran a command"))
      << table[4];

  Ran json = run_program({exe, "--config", config, "doctor", "--json"});
  EXPECT_EQ(json.status, 0) << json.err;
  ASSERT_TRUE(json.out.ends_with("}\n")) << json.out;
  EXPECT_TRUE(json.out.starts_with("{\"ok\":true,\"name\":")) << json.out;
  auto report = json::from_text<Doctor>(json.out.substr(0, json.out.size() - 1));
  ASSERT_TRUE(report.ok()) << report.error().text();
  EXPECT_TRUE(report.value().ok);
  EXPECT_EQ(report.value().checks.capture.result, Outcome::kOk);
  EXPECT_EQ(report.value().checks.input.result, input);
  EXPECT_EQ(report.value().checks.shell.result, Outcome::kOk);
}

TEST(DoctorProgram, ReportsTheTestSource) {
  Desktop desktop;
  // The test source has no pointer to move: its bridge skips the input check.
  doctor_answers(desktop, "1280\u00d7720", Outcome::kSkipped);
}

TEST(DoctorProgram, ReportsARealX11Screen) {
  XServer x;
  Desktop desktop({}, {}, true, false);
  doctor_answers(desktop, "1024\u00d7768", Outcome::kOk);
}

TEST(DoctorProgram, AFailedCheckEndsWithStatusOne) {
  // The desktop takes its shell from its own environment.
  TempDir dir;
  const auto broken = dir.path() / "broken";
  write_file(broken, "#!/bin/sh\necho '  nothing here ' >&2\nexit 5\n");
  std::filesystem::permissions(broken, std::filesystem::perms::owner_all);
  Env env;
  env.set("SHELL", broken.string());
  Desktop desktop;
  const std::string exe = (desktop.bin() / "vornalith").string();
  Ran text = run_program({exe, "--config", desktop.config().string(), "doctor"});
  EXPECT_EQ(text.status, 1) << text.err;
  EXPECT_NE(text.out.find("\n  shell    failed   " + broken.string() +
                          " exited with exit status: 5: nothing here\n"),
            std::string::npos)
      << text.out;
  Ran json = run_program({exe, "--config", desktop.config().string(), "doctor", "--json"});
  EXPECT_EQ(json.status, 1);
  EXPECT_TRUE(json.out.starts_with("{\"ok\":false,")) << json.out;
}

}  // namespace
}  // namespace vornalith::client::testing
