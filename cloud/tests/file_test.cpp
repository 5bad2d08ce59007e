// The data file itself: what the sqlite3 program finds in it, and what survives a writer killed
// mid-run.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "cloud/tests/cloud_fixture.hpp"

namespace vornalith::cloud {
namespace {

std::string sqlite3_cli(const std::filesystem::path& db, const std::string& sql) {
  const std::string command = "sqlite3 -batch -separator '|' '" + db.string() + "' \"" + sql + "\"";
  FILE* pipe = ::popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, pipe))
    out += buf;
  EXPECT_EQ(::pclose(pipe), 0) << command;
  return out;
}

std::string file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(DataFile, WalModeTheSchemaAndNoSecretTextAnywhere) {
  testing::CloudFixture f;
  Store& store = f.cloud->store();
  std::vector<std::string> secrets;
  for (int i = 0; i < 20; ++i) {
    secrets.push_back(f.mint(Grant::admin(), i % 2).text);
    auto code = store.pairing(Grant{"acc", Kind::desktop, "pc", {}, std::nullopt, {}});
    ASSERT_TRUE(code.ok());
    secrets.push_back(code->code);
    secrets.push_back(normalize_code(code->code));
    if (i % 4 == 0) {
      auto m = store.redeem(code->code);
      ASSERT_TRUE(m.ok() && m->has_value());
      secrets.push_back((*m)->text);
    }
  }
  // The connection is still open: the write-ahead log holds recent pages too.
  const auto wal = std::filesystem::path(f.db_path.string() + "-wal");
  ASSERT_TRUE(std::filesystem::exists(wal));
  const std::string bytes = file_bytes(f.db_path) + file_bytes(wal);
  EXPECT_EQ(bytes.find("vlt_"), std::string::npos);
  for (const std::string& s : secrets)
    EXPECT_EQ(bytes.find(s), std::string::npos) << s;

  EXPECT_EQ(sqlite3_cli(f.db_path, "pragma journal_mode"), "wal\n");
  EXPECT_EQ(sqlite3_cli(f.db_path, "pragma table_info(tokens)"),
            "0|id|TEXT|0||1\n"
            "1|hash|BLOB|1||0\n"
            "2|account|TEXT|1||0\n"
            "3|kind|TEXT|1||0\n"
            "4|name|TEXT|1||0\n"
            "5|scopes|TEXT|1||0\n"
            "6|created|INTEGER|1||0\n"
            "7|expires|INTEGER|0||0\n"
            "8|signin|INTEGER|1|0|0\n");
  EXPECT_EQ(sqlite3_cli(f.db_path, "pragma table_info(pairings)"),
            "0|hash|BLOB|0||1\n"
            "1|grant_json|TEXT|1||0\n"
            "2|expires|INTEGER|1||0\n");
  EXPECT_EQ(sqlite3_cli(f.db_path, "pragma table_info(email_updates)"),
            "0|account|TEXT|0||1\n"
            "1|email|TEXT|1||0\n"
            "2|asked|INTEGER|1||0\n");
  EXPECT_EQ(
      sqlite3_cli(f.db_path, "select name from sqlite_master where type = 'table' order by rowid"),
      "tokens\npairings\nemail_updates\n");
  // The token hash is unique: SQLite's automatic index on it.
  EXPECT_NE(sqlite3_cli(f.db_path, "pragma index_list(tokens)").find("|1|u|0"), std::string::npos);
  EXPECT_EQ(sqlite3_cli(f.db_path, "pragma integrity_check"), "ok\n");
}

// The writer: mints tokens one after the other and reports each id on `out` once the store has
// acknowledged it. Runs in a forked child until killed.
[[noreturn]] void write_until_killed(const std::filesystem::path& db, int out) {
  auto sql = Sqlite::open(db.string());
  if (!sql) _exit(2);
  auto store = Store::open(sql.value(), [] { return testing::kStart; });
  if (!store) _exit(3);
  for (int i = 0;; ++i) {
    // A mix of single statements and transactions; every sign-in has an account of its own, so
    // nothing acknowledged is evicted later.
    std::string id;
    if (i % 3) {
      auto m = store->insert(Grant{"acc", Kind::desktop, "pc", {}, {}, {}}, false);
      if (!m) _exit(4);
      id = m->token.id;
    } else {
      auto s = store->sign_in(
          Grant{"web" + std::to_string(i), Kind::controller, "t", {Scope::kView}, {}, {}});
      if (!s) _exit(5);
      id = s->token.id;
    }
    id += '\n';
    if (::write(out, id.data(), id.size()) != static_cast<ssize_t>(id.size())) _exit(6);
  }
}

TEST(DataFile, EveryAcknowledgedWriteSurvivesAKilledWriter) {
  testing::TempDir dir;
  const auto db = dir.path() / "crash.db";
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    write_until_killed(db, fds[1]);
  }
  ::close(fds[1]);
  // Read acknowledgements until enough writes have happened, then kill the writer mid-stride.
  std::vector<std::string> acknowledged;
  std::string partial;
  char buf[4096];
  while (acknowledged.size() < 1500) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    ASSERT_GT(n, 0) << "the writer stopped early";
    partial.append(buf, static_cast<std::size_t>(n));
    for (auto nl = partial.find('\n'); nl != std::string::npos; nl = partial.find('\n')) {
      if (nl) acknowledged.push_back(partial.substr(0, nl));
      partial.erase(0, nl + 1);
    }
  }
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  // What the writer acknowledged after our last read is in the pipe still.
  ssize_t n = 0;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) {
    partial.append(buf, static_cast<std::size_t>(n));
    for (auto nl = partial.find('\n'); nl != std::string::npos; nl = partial.find('\n')) {
      if (nl) acknowledged.push_back(partial.substr(0, nl));
      partial.erase(0, nl + 1);
    }
  }
  ::close(fds[0]);

  EXPECT_EQ(sqlite3_cli(db, "pragma integrity_check"), "ok\n");
  auto sql = Sqlite::open(db.string());
  ASSERT_TRUE(sql.ok());
  auto store = Store::open(sql.value(), [] { return testing::kStart; });
  ASSERT_TRUE(store.ok());
  std::size_t missing = 0;
  for (const std::string& id : acknowledged) {
    auto alive = store->alive(id);
    ASSERT_TRUE(alive.ok());
    if (!*alive) ++missing;
  }
  EXPECT_EQ(missing, 0u) << "of " << acknowledged.size();
}

}  // namespace
}  // namespace vornalith::cloud
