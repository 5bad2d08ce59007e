#include "client-log/export.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "client-log/client_log.hpp"
#include "client-log/tests/support.hpp"

namespace vornalith::client_log {
namespace {

namespace fs = std::filesystem;
using testing::Process;
using testing::read_file;
using testing::TempDir;

const std::vector<std::string> kLogs{"desktop.jsonl", "bridge.jsonl", "kest.jsonl", "gui.jsonl"};

class ExportTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(dir()); }
  fs::path dir() const { return tmp.path() / "logs"; }
  void put(const std::string& name, const std::string& text) {
    std::ofstream(dir() / name, std::ios::binary) << text;
  }
  std::string run(const std::vector<std::string>& argv) {
    Process p(argv, {}, tmp.path());
    EXPECT_EQ(p.wait(), 0) << p.err();
    return p.out();
  }
  TempDir tmp;
};

TEST_F(ExportTest, ZipOfThePresentLogsOldestLinesFirst) {
  const std::string startup = "{\"msg\":\"Session started.\"}\n";
  put("desktop.2.jsonl", "d2\n\n");
  put("desktop.1.jsonl", "d1\n");
  put("desktop.jsonl", "d0");  // a last line without a line end gets one
  put("kest.jsonl", startup + "k\r\n" + startup);
  const fs::path dest = tmp.path() / "out.zip";
  auto written = file::export_logs(dir(), kLogs, "kest.jsonl", startup, dest);
  ASSERT_TRUE(written) << written.error().what();
  EXPECT_EQ(written.value(), (std::vector<std::string>{"desktop.jsonl", "kest.jsonl"}));

  struct stat st {};
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(run({"/usr/bin/unzip", "-t", dest.string()}).find("No errors detected"),
            std::string::npos);
  const std::string info = run({"/usr/bin/zipinfo", dest.string()});
  EXPECT_NE(info.find("defN"), std::string::npos) << info;
  EXPECT_NE(info.find("2 files"), std::string::npos) << info;
  EXPECT_EQ(run({"/usr/bin/unzip", "-Z1", dest.string()}), "desktop.jsonl\nkest.jsonl\n");
  EXPECT_EQ(run({"/usr/bin/unzip", "-p", dest.string(), "desktop.jsonl"}), "d2\nd1\nd0\n");
  // This process's own log starts with its start-up line and holds it once.
  EXPECT_EQ(run({"/usr/bin/unzip", "-p", dest.string(), "kest.jsonl"}), startup + "k\r\n");

  // A second export replaces the first.
  put("bridge.jsonl", "b\n");
  ASSERT_TRUE(file::export_logs(dir(), kLogs, "kest.jsonl", startup, dest));
  EXPECT_EQ(run({"/usr/bin/unzip", "-Z1", dest.string()}),
            "desktop.jsonl\nbridge.jsonl\nkest.jsonl\n");
}

TEST_F(ExportTest, OneConfiguredLogIsPlainText) {
  put("desktop.1.jsonl", "one\n");
  put("desktop.jsonl", "two\n");
  const fs::path dest = tmp.path() / "out.jsonl";
  auto written = file::export_logs(dir(), {"desktop.jsonl"}, "x.jsonl", "s\n", dest);
  ASSERT_TRUE(written);
  EXPECT_EQ(read_file(dest), "one\ntwo\n");
}

TEST_F(ExportTest, UnreadableLogFailsWithoutTouchingTheDestination) {
  put("bridge.jsonl", "b\n");
  // A directory in a generation's place cannot be read, even by root.
  fs::create_directory(dir() / "bridge.1.jsonl");
  const fs::path dest = tmp.path() / "out.zip";
  std::ofstream(dest) << "earlier";
  auto written = file::export_logs(dir(), kLogs, "kest.jsonl", "s\n", dest);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().what(), "Is a directory");
  EXPECT_EQ(read_file(dest), "earlier");
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 2);

  fs::remove(dir() / "bridge.1.jsonl");
  auto unwritable =
      file::export_logs(dir(), kLogs, "kest.jsonl", "s\n", tmp.path() / "missing/out.zip");
  ASSERT_FALSE(unwritable);
  EXPECT_EQ(unwritable.error().what(), "No such file or directory");
}

TEST_F(ExportTest, BeforeInitThereIsNoLog) {
  ASSERT_FALSE(started());
  info("app", "Dropped.");
  flush();
  const auto written = export_logs(tmp.path() / "x");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().what(), "The log is not open.");
  const std::string name = export_file_name();
  EXPECT_TRUE(name.starts_with("app-logs-")) << name;
  EXPECT_TRUE(name.ends_with("Z.jsonl")) << name;
  EXPECT_EQ(name.size(), std::string("app-logs-2026-03-01T09-05-07Z.jsonl").size());
}

}  // namespace
}  // namespace vornalith::client_log
