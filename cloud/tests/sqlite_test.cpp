// The SQLite adapter on real files.
#include "cloud/sqlite.hpp"

#include <gtest/gtest.h>

#include "cloud/tests/cloud_fixture.hpp"

namespace vornalith::cloud {
namespace {

std::shared_ptr<Sqlite> open_or_die(const std::string& path) {
  auto db = Sqlite::open(path);
  if (!db) {
    ADD_FAILURE() << db.error().joined();
    std::abort();
  }
  return db.value();
}

TEST(Sqlite, ValuesRoundTripAndRealsTruncate) {
  testing::TempDir dir;
  auto db = open_or_die((dir.path() / "a.db").string());
  auto rows = db->query("select ?, ?, ?, ?, 2.9, -2.9, 1e300, -1e300, 0.0/0.0",
                        {Value(Value::Null{}), Value(std::int64_t{-7}), Value("t\xc3\xa9xt"),
                         Value(Value::Blob{0, 255})});
  ASSERT_TRUE(rows.ok()) << rows.error().joined();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front(),
            (Row{Value(Value::Null{}), Value(std::int64_t{-7}), Value("t\xc3\xa9xt"),
                 Value(Value::Blob{0, 255}), Value(std::int64_t{2}), Value(std::int64_t{-2}),
                 Value(std::numeric_limits<std::int64_t>::max()),
                 Value(std::numeric_limits<std::int64_t>::min()), Value(Value::Null{})}));
}

TEST(Sqlite, ParameterCountMustMatchAndNothingRunsOtherwise) {
  testing::TempDir dir;
  auto db = open_or_die((dir.path() / "a.db").string());
  ASSERT_TRUE(db->batch("create table t (a, b)").ok());
  auto short_one = db->query("insert into t values (?, ?)", {Value(std::int64_t{1})});
  ASSERT_FALSE(short_one.ok());
  EXPECT_EQ(short_one.error().message(),
            "wrong number of parameters: the statement takes 2, 1 were given");
  EXPECT_FALSE(db->query("insert into t values (?, ?)",
                         {Value(std::int64_t{1}), Value(std::int64_t{2}), Value(std::int64_t{3})})
                   .ok());
  EXPECT_TRUE(db->query("select * from t", {})->empty());
}

TEST(Sqlite, ReturningRowsErrorsCarryExtendedCodes) {
  testing::TempDir dir;
  auto db = open_or_die((dir.path() / "a.db").string());
  ASSERT_TRUE(db->batch("create table t (k text primary key, v); insert into t values ('a', 1);"
                        "insert into t values ('b', 2)")
                  .ok());
  auto gone = db->query("delete from t where k = ? returning v", {Value("b")});
  ASSERT_TRUE(gone.ok());
  EXPECT_EQ(*gone, (Rows{{Value(std::int64_t{2})}}));
  auto dup = db->query("insert into t values (?, ?)", {Value("a"), Value(std::int64_t{3})});
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().code(), 1555);  // SQLITE_CONSTRAINT_PRIMARYKEY
  EXPECT_NE(dup.error().message().find("UNIQUE constraint failed"), std::string::npos);
  auto syntax = db->query("selec 1", {});
  ASSERT_FALSE(syntax.ok());
  EXPECT_EQ(syntax.error().code(), 1);
  // Text that is not UTF-8 fails the query rather than reaching a caller.
  ASSERT_TRUE(db->batch("insert into t values ('c', cast(x'ff' as text))").ok());
  EXPECT_FALSE(db->query("select v from t where k = 'c'", {}).ok());
  // A batch stops at its first error: the statement after it never runs.
  EXPECT_FALSE(
      db->batch("insert into t values ('d', 1); bogus; insert into t values ('e', 1)").ok());
  EXPECT_EQ(db->query("select k from t where k in ('d', 'e') order by k", {})->size(), 1u);
}

TEST(Sqlite, ReopeningKeepsRowsInWriteAheadLogMode) {
  testing::TempDir dir;
  const std::string path = (dir.path() / "kept.db").string();
  {
    auto db = open_or_die(path);
    ASSERT_TRUE(db->batch("create table t (v); insert into t values (42)").ok());
  }
  auto db = open_or_die(path);
  EXPECT_EQ(*db->query("select v from t", {}), (Rows{{Value(std::int64_t{42})}}));
  EXPECT_EQ(*db->query("pragma journal_mode", {}), (Rows{{Value("wal")}}));
  EXPECT_FALSE(Sqlite::open(std::string("a\0b", 3)).ok());
  EXPECT_FALSE(Sqlite::open((dir.path() / "missing" / "x.db").string()).ok());
}

TEST(Sqlite, TransactionsCommitTogetherOrNotAtAll) {
  testing::TempDir dir;
  auto db = open_or_die((dir.path() / "a.db").string());
  ASSERT_TRUE(db->batch("create table t (v integer primary key)").ok());
  auto failed = db->atomically([](Sql& sql) -> Status {
    if (auto r = sql.query("insert into t values (1)", {}); !r) return std::move(r).error();
    if (auto r = sql.query("insert into t values (1)", {}); !r) return std::move(r).error();
    return Done{};
  });
  EXPECT_FALSE(failed.ok());
  EXPECT_TRUE(db->query("select v from t", {})->empty());
  EXPECT_THROW((void)db->atomically([](Sql& sql) -> Status {
    (void)sql.query("insert into t values (2)", {});
    throw std::runtime_error("midway");
  }),
               std::runtime_error);
  EXPECT_TRUE(db->query("select v from t", {})->empty());
  // The connection is usable afterwards, and a nested unit rolls back alone.
  auto ok = db->atomically([](Sql& sql) -> Status {
    (void)sql.query("insert into t values (3)", {});
    (void)sql.atomically([](Sql& inner) -> Status {
      (void)inner.query("insert into t values (4)", {});
      return StoreError("inner refused");
    });
    return Done{};
  });
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(*db->query("select v from t", {}), (Rows{{Value(std::int64_t{3})}}));
}

TEST(Sqlite, StatementsRunAgainGiveFreshResults) {
  testing::TempDir dir;
  auto db = open_or_die((dir.path() / "a.db").string());
  ASSERT_TRUE(db->batch("create table t (k integer primary key, v text)").ok());
  const std::string insert = "insert into t values (?, ?)";
  const std::string read = "select v from t where k = ?";
  ASSERT_TRUE(db->query(insert, {Value(1), Value("one")}).ok());
  ASSERT_TRUE(db->query(insert, {Value(2), Value("two")}).ok());
  EXPECT_EQ(*db->query(read, {Value(2)}), (Rows{{Value("two")}}));
  // A statement that failed half-way, or was given the wrong parameters, runs cleanly next time.
  EXPECT_FALSE(db->query(insert, {Value(1), Value("again")}).ok());
  EXPECT_FALSE(db->query(read, {}).ok());
  ASSERT_TRUE(db->query(insert, {Value(3), Value("three")}).ok());
  EXPECT_EQ(*db->query(read, {Value(3)}), (Rows{{Value("three")}}));
  // A parameter is not kept from the run before.
  EXPECT_EQ(*db->query("select ?", {Value(Value::Null{})}), (Rows{{Value(Value::Null{})}}));
  // The schema changes under a kept statement.
  ASSERT_TRUE(db->batch("alter table t add column w integer default 7").ok());
  EXPECT_EQ(*db->query("select * from t where k = ?", {Value(1)}),
            (Rows{{Value(1), Value("one"), Value(7)}}));
  ASSERT_TRUE(db->batch("drop table t; create table t (k integer primary key, v text)").ok());
  EXPECT_TRUE(db->query(read, {Value(1)})->empty());
  // More distinct statements than are kept still run.
  for (std::size_t i = 0; i < kStatementCacheCapacity + 10; ++i) {
    auto rows = db->query("select " + std::to_string(i) + ", ?", {Value(1)});
    ASSERT_TRUE(rows.ok());
    EXPECT_EQ(*rows, (Rows{{Value(static_cast<std::int64_t>(i)), Value(1)}}));
  }
}

TEST(Sqlite, TheStoreIsItsOwnersAlone) {
  testing::TempDir dir;
  const auto path = dir.path() / "secret.db";
  auto db = open_or_die(path.string());
  ASSERT_TRUE(db->batch("create table t (v); insert into t values (1)").ok());
  for (const char* suffix : {"", "-wal", "-shm"}) {
    auto file = path.string() + suffix;
    ASSERT_TRUE(std::filesystem::exists(file)) << file;
    auto mode = std::filesystem::status(file).permissions() & std::filesystem::perms::all;
    EXPECT_EQ(mode, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
        << file;
  }
}

TEST(Sqlite, OneLockPerStore) {
  testing::TempDir dir;
  const std::string path = (dir.path() / "a.db").string();
  {
    auto first = StoreLock::take(path);
    ASSERT_TRUE(first.ok()) << first.error().joined();
    auto second = StoreLock::take("file:" + path + "?cache=private");
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().message(), "another vornalith-cloud is running on the store " + path +
                                            " (it holds " + path + ".lock)");
    EXPECT_TRUE(StoreLock::take((dir.path() / "b.db").string()).ok());
  }
  EXPECT_TRUE(StoreLock::take(path).ok());
  EXPECT_TRUE(StoreLock::take(":memory:").ok());
  EXPECT_FALSE(StoreLock::take((dir.path() / "missing" / "x.db").string()).ok());
}

}  // namespace
}  // namespace vornalith::cloud
