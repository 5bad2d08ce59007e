#include "client-log/reporter.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>

#include <thread>

#include "client-log/tests/support.hpp"

namespace vornalith::client_log {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::ReportServer;
using testing::TempDir;

Record line(std::string text, std::optional<std::string> key = std::nullopt) {
  return Record{std::move(text) + "\n", std::move(key)};
}

class ReporterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* proxy :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      unsetenv(proxy);
  }
  TempDir tmp;
};

TEST_F(ReporterTest, OneReportPerKeyWithTheLinesBefore) {
  ReportServer server(tmp.path() / "server");
  Reporter r(server.url(), "vornalith", tmp.path() / "logs", "sess");
  r.observe(line("a"));
  r.observe(line("b"));
  r.observe(line("c1", "k"));
  r.observe(line("c2", "k"));  // same key: kept as a line only
  r.observe(line("d", "k2"));
  r.flush();
  ASSERT_TRUE(eventually([&] { return server.bodies().size() == 2; }));
  auto bodies = server.bodies();
  std::sort(bodies.begin(), bodies.end());
  EXPECT_EQ(bodies[0], "a\nb\nc1\n");
  EXPECT_EQ(bodies[1], "a\nb\nc1\nc2\nd\n");
  EXPECT_EQ(server.meta(1), "/v1/reports?product=vornalith\ntext/plain\n");
  // Uploaded report files are gone; the directory stays.
  EXPECT_TRUE(eventually([&] { return fs::is_empty(tmp.path() / "logs/reports"); }));
}

TEST_F(ReporterTest, TenKeysAtMostAndSixtyThousandBytes) {
  ReportServer server(tmp.path() / "server");
  Reporter r(server.url(), "vornalith", std::nullopt, "sess");
  for (int i = 0; i < 50; ++i)
    r.observe(line(std::string(1999, 'a' + i % 26)));
  r.observe(line(std::string(499, 'C'), "k0"));
  r.flush();
  ASSERT_TRUE(eventually([&] { return server.bodies().size() == 1; }));
  const std::string body = server.bodies()[0];
  EXPECT_EQ(body.size(), 58'500u);  // the last 29 lines of 2,000 bytes and the critical line
  EXPECT_TRUE(body.ends_with(std::string(499, 'C') + "\n"));

  for (int i = 1; i <= 10; ++i)
    r.observe(line("x", "k" + std::to_string(i)));
  r.flush();
  ASSERT_TRUE(eventually([&] { return server.bodies().size() == 10; }));
  // A single line longer than the limit is a report of its own.
  Reporter big(server.url(), "vornalith", std::nullopt, "s2");
  big.observe(line("before"));
  big.observe(line(std::string(70'000, 'B'), "k"));
  big.flush();
  ASSERT_TRUE(eventually([&] { return server.bodies().size() == 11; }));
  EXPECT_EQ(server.bodies()[10].size(), 70'001u);
}

TEST_F(ReporterTest, FlushGivesUpAfterThreeSecondsOnAStalledUpload) {
  ReportServer stalled(tmp.path() / "stalled", /*hang=*/true);
  Reporter r(stalled.url(), "vornalith", tmp.path() / "logs", "sess");
  r.observe(line("c", "k"));
  const auto start = std::chrono::steady_clock::now();
  r.flush();
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_LT(waited, report::kPostTimeout);
  // The upload is still in flight: its report file is kept, locked.
  const fs::path file = tmp.path() / "logs/reports/sess-1.jsonl";
  ASSERT_TRUE(fs::exists(file));
  const int fd = ::open(file.c_str(), O_RDONLY);
  EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ::close(fd);
}

TEST_F(ReporterTest, ReportsOfEarlierRunsAreSentOrDropped) {
  ReportServer server(tmp.path() / "server");
  const fs::path reports = tmp.path() / "logs/reports";
  fs::create_directories(reports);
  std::ofstream(reports / "old-1.jsonl") << "left\n";
  std::ofstream(reports / "old-2.tmp") << "unfinished\n";
  std::ofstream(reports / "old-3.jsonl") << "";
  std::ofstream(reports / "other.txt") << "not a report\n";
  std::ofstream(reports / "busy-1.jsonl") << "busy\n";
  const int busy = ::open((reports / "busy-1.jsonl").c_str(), O_RDONLY);
  ASSERT_EQ(::flock(busy, LOCK_EX), 0);

  const auto paths = detail::left_over_reports(reports);
  EXPECT_EQ(paths.size(), 4u);
  detail::send_left_over(paths, server.url());
  for (const char* gone : {"old-1.jsonl", "old-2.tmp", "old-3.jsonl"})
    EXPECT_FALSE(fs::exists(reports / gone)) << gone;
  EXPECT_EQ(server.bodies(), std::vector<std::string>{"left\n"});
  EXPECT_TRUE(fs::exists(reports / "busy-1.jsonl"));
  EXPECT_TRUE(fs::exists(reports / "other.txt"));
  ::close(busy);
}

}  // namespace
}  // namespace vornalith::client_log
