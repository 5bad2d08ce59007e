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

}  // namespace
}  // namespace vornalith::cloud
