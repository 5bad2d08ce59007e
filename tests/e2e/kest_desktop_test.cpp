// The real `kest` against the real desktop service: `vornalith --local --test-source` with its
// real `vornalith-bridge` on a private Xvfb, reached through the service's local socket.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "kest/tests/program_support.hpp"
#include "proto/json/codec.hpp"
#include "proto/records.hpp"
#include "proto/tests/time_limits.hpp"
#include "tests/e2e/local_desktop.hpp"

namespace vornalith::e2e {
namespace {

using kest::testing::Ran;
using kest::testing::Scratch;

void place(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code ec;
  std::filesystem::create_hard_link(from, to, ec);
  if (ec) std::filesystem::copy_file(from, to);
}

std::uint32_t big_endian(const std::string& bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i)
    v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

// How long the service may take to list its desktop, and a recording its first keyframe (times the
// tests' time scale).
constexpr auto kServiceStart = std::chrono::seconds(30);
constexpr auto kFirstKeyframe = std::chrono::seconds(20);
// How long a new quality may take to show in the status.
constexpr auto kStatusChange = std::chrono::seconds(10);

// Xvfb and `vornalith --local --test-source` for the whole suite.
class KestDesktop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch_ = new Scratch();
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    xvfb_ = start_program(
        {"Xvfb", "-displayfd", "3", "-screen", "0", "1280x720x24", "-nolisten", "tcp"}, -1, fds[1]);
    ::close(fds[1]);
    char number[16] = {};
    ssize_t n = ::read(fds[0], number, sizeof number - 1);
    ::close(fds[0]);
    ASSERT_GT(n, 0);
    std::string display = ":" + std::string(number, static_cast<std::size_t>(n));
    while (display.back() == '\n')
      display.pop_back();
    ::setenv("DISPLAY", display.c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");

    std::filesystem::create_directories(scratch_->dir() / "service");
    config_ = (scratch_->dir() / "service" / "client.toml").string();
    int in[2];
    ASSERT_EQ(::pipe(in), 0);
    // The service finds its bridge next to its own executable.
    auto bin = scratch_->dir() / "bin";
    std::filesystem::create_directories(bin);
    place(VORNALITH_EXE, bin / "vornalith");
    place(VORNALITH_BRIDGE_EXE, bin / "vornalith-bridge");
    service_ = start_program(
        {(bin / "vornalith").string(), "--config", config_, "--test-source", "--local"}, in[0]);
    ::close(in[0]);
    service_stdin_ = in[1];
    const test_time::Deadline deadline(kServiceStart);
    while (!deadline.passed()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (!std::filesystem::exists(scratch_->dir() / "service" / "client.sock")) continue;
      Ran ls = scratch_->kest({"--local=" + config_, "ls"});
      if (ls.status == 0 && !ls.out.empty()) {
        listed_ = ls.out;
        break;
      }
    }
    ASSERT_FALSE(listed_.empty()) << "the local vornalith did not come up " << deadline.report();
  }
  static void TearDownTestSuite() {
    if (service_stdin_ >= 0) ::close(service_stdin_);
    for (pid_t pid : {service_, xvfb_}) {
      if (pid <= 0) continue;
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    delete scratch_;
  }

  static std::string local() { return "--local=" + config_; }

  static inline Scratch* scratch_ = nullptr;
  static inline std::string config_;
  static inline std::string listed_;
  static inline pid_t xvfb_ = -1;
  static inline pid_t service_ = -1;
  static inline int service_stdin_ = -1;
};

TEST_F(KestDesktop, ListsTheLocalDesktop) {
  ASSERT_EQ(std::count(listed_.begin(), listed_.end(), '\n'), 1);
  auto desktop = json::from_text<Desktop>(listed_.substr(0, listed_.size() - 1));
  ASSERT_TRUE(desktop.ok()) << listed_;
  EXPECT_EQ(desktop.value().id, "local");
  EXPECT_GT(desktop.value().pixel_width, 0u);
  EXPECT_FALSE(desktop.value().encoders.empty());
}

TEST_F(KestDesktop, ScreenshotIsAPngOfTheDesktopsSize) {
  auto desktop = json::from_text<Desktop>(listed_.substr(0, listed_.size() - 1)).value();
  Ran shot = scratch_->kest({local(), "local", "screenshot", "shot.png"});
  ASSERT_EQ(shot.status, 0) << shot.out << shot.err;
  std::string w = std::to_string(desktop.pixel_width);
  std::string h = std::to_string(desktop.pixel_height);
  EXPECT_NE(shot.out.find(",\"height\":" + h + ",\"ok\":true,\"path\":\"shot.png\",\"width\":" + w +
                          "}\n"),
            std::string::npos)
      << shot.out;
  std::string png = kest::testing::slurp(scratch_->dir() / "shot.png");
  ASSERT_GT(png.size(), 24u);
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  EXPECT_EQ(big_endian(png, 16), desktop.pixel_width);
  EXPECT_EQ(big_endian(png, 20), desktop.pixel_height);
}

TEST_F(KestDesktop, LineModeDrivesTheDesktop) {
  const std::string input =
      "clipboard set round trip\n"
      "clipboard\n"
      "click 10 20 right\n"
      "move 30 40\n"
      "scroll -2\n"
      "key ctrl+a\n"
      "type hello\n"
      "status\n"
      "doctor\n"
      "nonsense\n";
  Ran ran = scratch_->kest({local(), "local"}, input);
  ASSERT_EQ(ran.status, 0) << ran.err;
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < ran.out.size()) {
    auto end = ran.out.find('\n', at);
    lines.push_back(ran.out.substr(at, end - at));
    at = end + 1;
  }
  ASSERT_EQ(lines.size(), 10u) << ran.out;
  EXPECT_EQ(lines[0], "{\"ok\":true}");
  EXPECT_EQ(lines[1], "{\"ok\":true,\"text\":\"round trip\"}");
  for (std::size_t i = 2; i < 7; ++i)
    EXPECT_EQ(lines[i], "{\"ok\":true}") << i;
  EXPECT_EQ(lines[7].find("{\"ok\":true"), 0u) << lines[7];
  EXPECT_NE(lines[8].find("\"checks\":{\"capture\":{"), std::string::npos) << lines[8];
  EXPECT_EQ(lines[9], "{\"error\":\"unknown command \\\"nonsense\\\"\",\"ok\":false}");
}

// The lines of a program's output.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    auto end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

TEST_F(KestDesktop, ReplThroughPipesKeepsBindingsUntilATimeOut) {
  const std::string input =
      "const mac = await vl.getMachine('local')\n"
      "const s = await mac.screenshot(); console.log(s.width > 0, s.height > 0, mac.name)\n"
      "const first = (await mac.getState({emit: false})).session; console.log(first.length)\n"
      "{\"code\":\"await new Promise(() => {})\",\"timeoutMs\":300}\n"
      "console.log(typeof mac, typeof first)\n"
      "const again = await vl.getMachine('local'); globalThis.second = (await "
      "again.getState({emit: false})).session\n"
      "await again.click({x: 1, y: 1})\n"
      "await again.screenshot({x: 0, y: 0, width: 64, height: 32}); await again.click({x: 5, y: "
      "5}); console.log('clicked')\n"
      "await again.close(); await again.screenshot()\n"
      "exit\n";
  Ran ran = scratch_->kest({local(), "repl"}, input, {}, 120, true);
  ASSERT_EQ(ran.status, 0) << ran.err;
  auto lines = lines_of(ran.out);
  ASSERT_EQ(lines.size(), 9u) << ran.out;
  EXPECT_NE(lines[0].find(R"(\"machineId\":\"local\")"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("{\"data\":\"iVBORw0KGgo"), std::string::npos) << lines[1].substr(0, 300);
  EXPECT_NE(lines[1].find("{\"text\":\"true\",\"type\":\"text\"},{\"text\":\"true\""),
            std::string::npos);
  EXPECT_EQ(lines[2], R"({"content":[{"text":"24","type":"text"}],"isError":false})");
  EXPECT_NE(lines[3].find("Cell timed out."), std::string::npos) << lines[3];
  EXPECT_EQ(
      lines[4],
      R"({"content":[{"text":"undefined","type":"text"},{"text":"undefined","type":"text"}],"isError":false})");
  // A fresh REPL, a fresh host: a new session, whose screen is not known yet.
  EXPECT_NE(lines[6].find("Take a screenshot before using points"), std::string::npos) << lines[6];
  EXPECT_NE(lines[7].find("{\"text\":\"clicked\",\"type\":\"text\"}"), std::string::npos)
      << lines[7].substr(0, 300);
  EXPECT_NE(lines[8].find("machine handle is closed"), std::string::npos) << lines[8];
}

TEST_F(KestDesktop, McpServerServesTheOfficialSdkClient) {
  const std::string line =
      "node " + kest::testing::shell_quote(SOURCE_DIR "/tests/mcp/client.mjs") + " " +
      kest::testing::shell_quote(KEST_EXE) + " " + kest::testing::shell_quote(local()) + " " +
      kest::testing::shell_quote(scratch_->dir().string()) + " 2>&1";
  std::string text;
  std::FILE* pipe = ::popen(line.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char buffer[512];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
    text.append(buffer, n);
  int status = ::pclose(pipe);
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0) << text;
  EXPECT_NE(text.find("ok: its PNG equals the line command's"), std::string::npos) << text;
  EXPECT_NE(text.find("\ndone\n"), std::string::npos) << text;
}

// A shell line's standard output.
std::string output_of(const std::string& line) {
  std::string text;
  std::FILE* pipe = ::popen(line.c_str(), "r");
  if (pipe == nullptr) return text;
  char buffer[512];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
    text.append(buffer, n);
  ::pclose(pipe);
  return text;
}

// The text after `word` up to the end of its line in `text`, or empty.
std::string after(const std::string& text, const std::string& word) {
  auto at = text.find(word);
  if (at == std::string::npos) return {};
  at += word.size();
  return text.substr(at, text.find_first_of("\"\n", at) - at);
}

// The line REPL on a terminal: `kest repl` in a tmux pane of a tmux server of the test's own,
// typed into with send-keys and read back from the pane.
TEST_F(KestDesktop, LineReplInATerminalKeepsBindingsAndResetsOnATimeOut) {
  using kest::testing::shell_quote;
  const std::string tmux =
      "tmux -S " + shell_quote((scratch_->dir() / "tmux.sock").string()) + " -f /dev/null ";
  const std::string program =
      "cd " + shell_quote(scratch_->dir().string()) +
      " && env -u VORNALITH_TOKEN -u VORNALITH_CLOUD XDG_CONFIG_HOME=" +
      shell_quote((scratch_->dir() / "config").string()) +
      " XDG_STATE_HOME=" + shell_quote((scratch_->dir() / "state").string()) + " " +
      shell_quote(KEST_EXE) + " " + shell_quote(local()) +
      " repl 2>tmux.stderr; echo kest ended $?; sleep 600";
  ASSERT_EQ(
      std::system((tmux + "new-session -d -s repl -x 250 -y 60 " + shell_quote(program)).c_str()),
      0);
  struct Server {
    std::string tmux;
    ~Server() { std::system((tmux + "kill-server 2>/dev/null").c_str()); }
  } server{tmux};
  auto pane = [&] { return output_of(tmux + "capture-pane -p -J -S - -t repl"); };
  // Types `line` and waits until the pane shows `answer` after it.
  auto type = [&](const std::string& line, const std::string& answer) {
    std::system((tmux + "send-keys -t repl -l " + shell_quote(line)).c_str());
    std::system((tmux + "send-keys -t repl Enter").c_str());
    const test_time::Deadline deadline(std::chrono::seconds(30));
    std::string seen = pane();
    while (seen.find(answer, seen.rfind(line)) == std::string::npos && !deadline.passed()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      seen = pane();
    }
    EXPECT_NE(seen.find(answer, seen.rfind(line)), std::string::npos)
        << "no " << answer << " after " << line << " " << deadline.report() << ":\n"
        << seen;
    return seen;
  };

  type(
      "const mac = await vl.getMachine('local'); const first = (await mac.getState({emit: "
      "false})).session; console.log(`first ${first}`)",
      "{\"text\":\"first ");
  type("console.log(`kept ${typeof mac} ${first.length}`)",
       R"({"content":[{"text":"kept object 24","type":"text"}],"isError":false})");
  type(R"cell({"code":"await new Promise(() => {})","timeoutMs":300})cell", "Cell timed out.");
  type("console.log(`after ${typeof mac} ${typeof first}`)",
       R"({"content":[{"text":"after undefined undefined","type":"text"}],"isError":false})");
  const std::string seen = type(
      "const again = await vl.getMachine('local'); console.log(`second ${(await "
      "again.getState({emit: false})).session}`)",
      "{\"text\":\"second ");
  const std::string first = after(seen, "{\"text\":\"first ");
  const std::string second = after(seen, "{\"text\":\"second ");
  EXPECT_EQ(first.size(), 24u) << seen;
  EXPECT_EQ(second.size(), 24u) << seen;
  EXPECT_NE(first, second) << "the reset kept the machine's session";
  type("exit", "kest ended 0");
}

double number_after(const std::string& text, std::size_t at) {
  return at == std::string::npos ? -1 : std::strtod(text.c_str() + at, nullptr);
}

// ffprobe's "key=value" lines for the streams and the length of a file.
std::string probe(const std::filesystem::path& file) {
  std::string line =
      "ffprobe -v error -show_entries stream=codec_name,width,height -show_entries "
      "format=duration -of default=noprint_wrappers=1 " +
      kest::testing::shell_quote(file.string());
  std::string text;
  std::FILE* pipe = ::popen(line.c_str(), "r");
  if (pipe == nullptr) return text;
  char buffer[512];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
    text.append(buffer, n);
  ::pclose(pipe);
  return text;
}

TEST_F(KestDesktop, RecordsTheDesktopsStreamAndTunesItsQuality) {
  kest::testing::LineSession kest(*scratch_, {local(), "local"});
  ASSERT_EQ(kest.ask("record desktop.mkv"), "{\"ok\":true}");
  auto file = scratch_->dir() / "desktop.mkv";
  // The file stays as `record` created it (empty) until the first keyframe opens it.
  const test_time::Deadline keyframe(kFirstKeyframe);
  while (!keyframe.passed() && std::filesystem::file_size(file) == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_GT(std::filesystem::file_size(file), 0u)
      << "no keyframe opened the recording " << keyframe.report();
  std::this_thread::sleep_for(std::chrono::seconds(2));

  // Members sorted: the stream's own height comes before "screen", its width last.
  std::string status = kest.ask("status");
  ASSERT_EQ(status.find("{\"codec\":\""), 0u) << status;
  auto height = static_cast<long>(number_after(status, status.find("\"height\":") + 9));
  auto width = static_cast<long>(number_after(status, status.rfind("\"width\":") + 8));
  EXPECT_GT(width, 0) << status;
  EXPECT_GT(height, 0) << status;

  // The desktop sends a new status once the quality has changed.
  ASSERT_EQ(kest.ask("quality 40"), "{\"ok\":true}");
  std::string tuned;
  const test_time::Deadline changed(kStatusChange);
  while (!changed.passed() && tuned.find("\"quality\":40") == std::string::npos) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    tuned = kest.ask("status");
  }
  EXPECT_NE(tuned.find("\"quality\":40"), std::string::npos) << tuned << " " << changed.report();

  std::string stopped = kest.ask("stop");
  const std::string head = "{\"codec\":\"";
  ASSERT_EQ(stopped.find(head), 0u) << stopped;
  std::string codec = stopped.substr(head.size(), stopped.find('"', head.size()) - head.size());
  double seconds = number_after(stopped, stopped.find("\"seconds\":") + 10);
  EXPECT_GE(seconds, 1.5) << stopped;
  EXPECT_EQ(kest.finish(), 0) << kest::testing::slurp(scratch_->dir() / "stderr");

  // The video first at the stream's size, then the desktop's Opus; as long as `stop` said.
  std::string probed = probe(file);
  std::string video = codec == "h265" ? "hevc" : codec;
  EXPECT_EQ(probed.find("codec_name=" + video + "\nwidth=" + std::to_string(width) +
                        "\nheight=" + std::to_string(height) + "\ncodec_name=opus\n"),
            0u)
      << probed;
  auto duration = probed.find("duration=");
  ASSERT_NE(duration, std::string::npos) << probed;
  EXPECT_NEAR(number_after(probed, duration + 9), seconds, 0.5) << probed;
}

}  // namespace
}  // namespace vornalith::e2e
