// The logger as the programs use it, one process per start (the logger is built once per process).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "client-log/log_file.hpp"
#include "client-log/tests/support.hpp"

namespace vornalith::client_log {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::lines_of;
using testing::Process;
using testing::read_file;
using testing::ReportServer;
using testing::TempDir;

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* proxy :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      unsetenv(proxy);
  }
  Process child(std::vector<std::string> args, std::vector<std::string> env = {}) {
    args.insert(args.begin(), CLIENT_LOG_CHILD);
    return Process(args, env, tmp.path());
  }
  fs::path logs() const { return tmp.path() / "logs"; }
  TempDir tmp;
};

// Four processes append to one log and rotate it many times over. Every line stays whole, and
// what survives is exactly the newest lines: for each writer a gapless run up to its last line,
// in generations that were full when they were rotated. A rotation raced by another process
// would leave a short generation or a gap.
TEST_F(ProcessTest, FourWritersRotateWithoutLosingLines) {
  constexpr int kWriters = 4;
  constexpr int kLines = 2500;
  constexpr int kPad = 400;  // lines of about 620 bytes: about 6 MB, five or six rotations
  std::vector<std::unique_ptr<Process>> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.push_back(std::make_unique<Process>(
        std::vector<std::string>{CLIENT_LOG_CHILD, "append", logs().string(), std::to_string(w),
                                 std::to_string(kLines), std::to_string(kPad)},
        std::vector<std::string>{}, tmp.path()));
  }
  for (auto& w : writers)
    ASSERT_EQ(w->wait(), 0);

  std::vector<std::set<int>> seen(kWriters);
  std::size_t longest = 0;
  for (const fs::path& f :
       {logs() / "desktop.2.jsonl", logs() / "desktop.1.jsonl", logs() / "desktop.jsonl"}) {
    ASSERT_TRUE(fs::exists(f));
    EXPECT_LE(fs::file_size(f), file::kRotateBytes);
    EXPECT_TRUE(testing::python_parses_lines(f)) << f;
    for (const auto& line : lines_of(read_file(f))) {
      longest = std::max(longest, line.size() + 1);
      const auto w = line.find("\"w\":\"");
      if (w == std::string::npos) continue;
      const int writer = line[w + 5] - '0';
      const int n = std::stoi(line.substr(line.find("\"n\":") + 4));
      EXPECT_TRUE(seen[writer].insert(n).second) << "duplicate " << writer << " " << n;
    }
  }
  for (const fs::path& f : {logs() / "desktop.2.jsonl", logs() / "desktop.1.jsonl"})
    EXPECT_GT(fs::file_size(f) + longest, file::kRotateBytes) << f << " was rotated early";
  for (int w = 0; w < kWriters; ++w) {
    if (seen[w].empty()) continue;  // all of its lines are older than the oldest generation
    EXPECT_EQ(*seen[w].rbegin(), kLines - 1) << w;
    EXPECT_EQ(static_cast<int>(seen[w].size()), kLines - *seen[w].begin()) << "gap in " << w;
  }
  struct stat st {};
  ASSERT_EQ(::stat((logs() / "desktop.jsonl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ProcessTest, StartsWithTheSessionRecord) {
  ReportServer server(tmp.path() / "server");
  auto p = child({"critical", logs().string(), server.url()});
  ASSERT_EQ(p.wait(), 0);
  const auto lines = lines_of(read_file(logs() / "desktop.jsonl"));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("\"level\":3,\"msg\":\"Session started.\",\"scope\":\"app\","
                          "\"source\":\"service\",\"version\":\"1.0.0+t\""),
            std::string::npos);
  EXPECT_NE(lines[0].find("\"commit\":\"t\""), std::string::npos);
  EXPECT_NE(lines[0].find("\"product\":\"vornalith\""), std::string::npos);
  // The source is relative to the repository, whichever checkout compiled the child.
  EXPECT_NE(lines[1].find("\"source\":\"service client-log/tests/child.cpp:"), std::string::npos)
      << lines[1];
  // The critical record's flush waited for its report: the start-up line, the line before, itself.
  ASSERT_EQ(server.bodies().size(), 1u);
  EXPECT_EQ(server.bodies()[0], read_file(logs() / "desktop.jsonl"));
  EXPECT_TRUE(fs::is_empty(logs() / "reports"));
}

TEST_F(ProcessTest, DevelopmentReleaseSendsNoReports) {
  ReportServer server(tmp.path() / "server");
  auto p = child({"critical", logs().string(), server.url()}, {"CHILD_VERSION=0.0.0+dev"});
  ASSERT_EQ(p.wait(), 0);
  EXPECT_EQ(lines_of(read_file(logs() / "desktop.jsonl")).size(), 3u);
  EXPECT_FALSE(fs::exists(logs() / "reports"));
  EXPECT_TRUE(server.bodies().empty());
}

TEST_F(ProcessTest, WithoutADirectoryReportsStillLeave) {
  ReportServer server(tmp.path() / "server");
  auto p = child({"critical", "-", server.url()});
  ASSERT_EQ(p.wait(), 0);
  ASSERT_EQ(server.bodies().size(), 1u);
  EXPECT_EQ(lines_of(server.bodies()[0]).size(), 3u);
}

// A process killed while its upload hangs leaves its report; the next start of any program
// sends it.
TEST_F(ProcessTest, ReportOfAKilledProcessIsSentByTheNextStart) {
  ReportServer stalled(tmp.path() / "stalled", /*hang=*/true);
  {
    auto p = child({"critical", logs().string(), stalled.url()});
    ASSERT_TRUE(eventually([&] { return stalled.bodies(".seen").size() == 1; }));
    p.kill(SIGKILL);
  }
  ASSERT_EQ(std::distance(fs::directory_iterator(logs() / "reports"), fs::directory_iterator()), 1);
  const std::string left = read_file(fs::directory_iterator(logs() / "reports")->path());

  ReportServer server(tmp.path() / "server");
  auto next = child({"start", logs().string(), server.url()});
  ASSERT_TRUE(eventually([&] { return server.bodies().size() == 1; }));
  EXPECT_EQ(server.bodies()[0], left);
  EXPECT_TRUE(eventually([&] { return fs::is_empty(logs() / "reports"); }));
}

TEST_F(ProcessTest, UncaughtExceptionIsRecordedThenThePreviousHandlerRuns) {
  ReportServer server(tmp.path() / "server");
  auto p = child({"throw", logs().string(), server.url()});
  EXPECT_EQ(p.wait(), -SIGABRT);
  EXPECT_NE(p.err().find("terminate called after throwing"), std::string::npos) << p.err();
  const auto lines = lines_of(read_file(logs() / "desktop.jsonl"));
  ASSERT_EQ(lines.size(), 2u);
  const std::string& panic = lines[1];
  EXPECT_NE(panic.find("\"level\":0,\"msg\":\"Panic.\",\"scope\":\"app\",\"source\":\"service\""),
            std::string::npos);
  EXPECT_NE(panic.find("\"message\":\"broken invariant 42\",\"name\":\"Panic\""),
            std::string::npos);
  EXPECT_NE(panic.find("\"thread\":\"worker-one\""), std::string::npos);
  // The trace starts after the fault machinery, at the code that threw.
  const auto stack = panic.find("\"stack\":\"");
  ASSERT_NE(stack, std::string::npos);
  const std::string first_frame = panic.substr(stack + 9, 200);
  EXPECT_EQ(first_frame.find("__cxa_throw"), std::string::npos) << first_frame;
  EXPECT_EQ(first_frame.find("panic_"), std::string::npos) << first_frame;
  // The report left before the previous handler ended the process.
  ASSERT_EQ(server.bodies().size(), 1u);
  EXPECT_NE(server.bodies()[0].find("Panic."), std::string::npos);
}

// A fatal signal's handler only writes a note; the next start records it, once.
TEST_F(ProcessTest, FatalSignalIsRecordedOnceByTheNextStart) {
  auto p = child({"segv", logs().string(), ""});
#ifdef VORNALITH_SANITIZE_BUILD
  EXPECT_NE(p.wait(), 0);  // the sanitizer's handler, installed before ours, ends it its own way
#else
  EXPECT_EQ(p.wait(), -SIGSEGV);
#endif
  EXPECT_EQ(lines_of(read_file(logs() / "desktop.jsonl")).size(), 1u);
  ASSERT_TRUE(fs::exists(logs() / "desktop.crash"));
  EXPECT_EQ(fs::status(logs() / "desktop.crash").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  for (int run = 0; run < 2; ++run)
    ASSERT_EQ(child({"critical", logs().string(), ""}).wait(), 0);
  EXPECT_FALSE(fs::exists(logs() / "desktop.crash"));
  int panics = 0;
  for (const auto& line : lines_of(read_file(logs() / "desktop.jsonl"))) {
    if (line.find("\"msg\":\"Panic.\"") == std::string::npos) continue;
    ++panics;
    EXPECT_NE(line.find("\"message\":\"fatal signal SIGSEGV\""), std::string::npos) << line;
    EXPECT_EQ(line.find("\"thread\""), std::string::npos);  // an unnamed thread
    // The trace starts after the signal machinery, at the code that raised the signal.
    const auto stack = line.find("\"stack\":\"");
    ASSERT_NE(stack, std::string::npos) << line;
    const std::string first_frame = line.substr(stack + 9, 120);
    EXPECT_EQ(first_frame.find("panic_"), std::string::npos) << first_frame;
    EXPECT_EQ(first_frame.find("raise"), std::string::npos) << first_frame;
  }
  EXPECT_EQ(panics, 1);
}

// A stack overflow leaves the handler no stack but its own.
TEST_F(ProcessTest, StackOverflowOnTheMainThreadLeavesANote) {
  auto p = child({"overflow", logs().string(), ""});
#ifdef VORNALITH_SANITIZE_BUILD
  EXPECT_NE(p.wait(), 0);
  GTEST_SKIP() << "the sanitizer's own handler takes fatal signals";
#else
  EXPECT_EQ(p.wait(), -SIGSEGV);
#endif
  ASSERT_TRUE(fs::exists(logs() / "desktop.crash"));
  EXPECT_TRUE(read_file(logs() / "desktop.crash").starts_with("fatal signal SIGSEGV\n"));
}

TEST_F(ProcessTest, ExportThroughTheLogger) {
  fs::create_directories(logs());
  std::ofstream(logs() / "kest.jsonl") << "{\"k\":1}\n";
  const fs::path dest = tmp.path() / "out.zip";
  auto p = child({"export", logs().string(), dest.string()});
  ASSERT_EQ(p.wait(), 0) << p.err();
  EXPECT_EQ(p.out(), "desktop.jsonl\nkest.jsonl\n");
  const auto own = lines_of(read_file(logs() / "desktop.jsonl"));
  ASSERT_EQ(own.size(), 3u);
  EXPECT_NE(own[2].find("\"msg\":\"Logs exported.\""), std::string::npos);
  EXPECT_NE(own[2].find("\"source\":\"service\","), std::string::npos);
  EXPECT_TRUE(own[2].ends_with(",\"count\":2}"));

  Process unzip({"/usr/bin/unzip", "-p", dest.string(), "desktop.jsonl"}, {}, tmp.path());
  ASSERT_EQ(unzip.wait(), 0);
  // The start-up line once, first, then the line logged before the export.
  const auto exported = lines_of(unzip.out());
  ASSERT_EQ(exported.size(), 2u);
  EXPECT_EQ(exported[0], own[0]);
  EXPECT_EQ(exported[1], own[1]);
}

TEST_F(ProcessTest, DiagnosticsEntryPoints) {
  const struct {
    const char* component;
    const char* file;
  } cases[] = {{"cli", "kest.jsonl"}, {"service", "desktop.jsonl"}, {"bridge", "bridge.jsonl"}};
  for (const auto& c : cases) {
    TempDir state;
    auto p = child({"diagnostics", state.path().string(), c.component},
                   {"XDG_STATE_HOME=" + state.path().string(), "HOME=/nonexistent"});
    ASSERT_EQ(p.wait(), 0) << p.err();
    const fs::path log = state.path() / "vornalith/logs" / c.file;
    const auto lines = lines_of(read_file(log));
    ASSERT_EQ(lines.size(), 4u) << c.component;
    EXPECT_NE(
        lines[0].find("\"source\":\"" + std::string(c.component) + "\",\"version\":\"0.4.10+"),
        std::string::npos);
    EXPECT_NE(lines[1].find("\"level\":1,\"msg\":\"Signaling disconnected.\",\"scope\":\"net\""),
              std::string::npos);
    EXPECT_NE(lines[1].find("\"error\":{\"message\":\"read frame\",\"name\":\"NativeError\","
                            "\"stack\":\"read frame\\n\\nCaused by:\\n    connection reset\"}"),
              std::string::npos)
        << lines[1];
    EXPECT_NE(lines[2].find("\"level\":0,\"msg\":\"Process failed.\",\"scope\":\"app\""),
              std::string::npos);
    EXPECT_NE(lines[2].find("\"stack\":\"NativeError: serve\\nCaused by: read frame\\nCaused by: "
                            "connection reset\""),
              std::string::npos)
        << lines[2];
    EXPECT_NE(lines[3].find("\"msg\":\"Logs exported.\""), std::string::npos);
    // The default export name, in the current directory.
    const std::string written = p.out().substr(0, p.out().find('\n'));
    EXPECT_TRUE(written.starts_with("vornalith-logs-") && written.ends_with("Z.zip")) << written;
    EXPECT_TRUE(fs::exists(state.path() / written));
  }
}

}  // namespace
}  // namespace vornalith::client_log
