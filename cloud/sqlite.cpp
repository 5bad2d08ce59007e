#include "cloud/sqlite.hpp"

#include <sqlite3.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "proto/json/utf8.hpp"

namespace vornalith::cloud {

namespace {

StoreError sqlite_failure(sqlite3* db, int code) {
  // The connection's message belongs to the last call that failed on it; a code returned by a
  // call that sets no message (a finalize after an error, say) still names itself.
  const char* message = sqlite3_errmsg(db);
  if (sqlite3_extended_errcode(db) != code) message = sqlite3_errstr(code);
  return StoreError(std::string(message), code);
}

std::int64_t sqlite_truncate_real(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

// Finalises the statement on every way out.
class SqliteStatement {
 public:
  SqliteStatement() = default;
  ~SqliteStatement() { sqlite3_finalize(stmt_); }
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;
  sqlite3_stmt** out() { return &stmt_; }
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

Expected<Rows> sqlite_run(sqlite3* db, std::string_view text, std::span<const Value> params) {
  SqliteStatement stmt;
  int rc = sqlite3_prepare_v2(db, text.data(), static_cast<int>(text.size()), stmt.out(), nullptr);
  if (rc != SQLITE_OK) return sqlite_failure(db, rc);
  if (!stmt.get()) return Rows{};  // only white space or a comment

  const int wanted = sqlite3_bind_parameter_count(stmt.get());
  if (static_cast<std::size_t>(wanted) != params.size()) {
    return StoreError("wrong number of parameters: the statement takes " + std::to_string(wanted) +
                      ", " + std::to_string(params.size()) + " were given");
  }
  for (std::size_t i = 0; i < params.size(); ++i) {
    const int at = static_cast<int>(i) + 1;
    const Value& v = params[i];
    if (v.is_null()) {
      rc = sqlite3_bind_null(stmt.get(), at);
    } else if (const auto* n = v.integer()) {
      rc = sqlite3_bind_int64(stmt.get(), at, *n);
    } else if (const auto* t = v.text()) {
      rc = sqlite3_bind_text64(stmt.get(), at, t->data(), t->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } else {
      const auto& b = *v.blob();
      rc = sqlite3_bind_blob64(stmt.get(), at, b.data(), b.size(), SQLITE_TRANSIENT);
    }
    if (rc != SQLITE_OK) return sqlite_failure(db, rc);
  }

  Rows rows;
  const int columns = sqlite3_column_count(stmt.get());
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    Row row;
    row.reserve(static_cast<std::size_t>(columns));
    for (int c = 0; c < columns; ++c) {
      switch (sqlite3_column_type(stmt.get(), c)) {
        case SQLITE_NULL:
          row.emplace_back(Value::Null{});
          break;
        case SQLITE_INTEGER:
          row.emplace_back(static_cast<std::int64_t>(sqlite3_column_int64(stmt.get(), c)));
          break;
        case SQLITE_FLOAT:
          row.emplace_back(sqlite_truncate_real(sqlite3_column_double(stmt.get(), c)));
          break;
        case SQLITE_TEXT: {
          const unsigned char* t = sqlite3_column_text(stmt.get(), c);
          const auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt.get(), c));
          if (!utf8::valid(std::string_view(reinterpret_cast<const char*>(t), n))) {
            return StoreError("column " + std::to_string(c) + " holds text that is not UTF-8");
          }
          row.emplace_back(std::string(reinterpret_cast<const char*>(t), n));
          break;
        }
        default: {
          const auto* b = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt.get(), c));
          const auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt.get(), c));
          row.emplace_back(Value::Blob(b, b + n));
        }
      }
    }
    rows.push_back(std::move(row));
  }
  if (rc != SQLITE_DONE) return sqlite_failure(db, rc);
  return rows;
}

Status sqlite_run_batch(sqlite3* db, std::string_view text) {
  const char* at = text.data();
  const char* end = text.data() + text.size();
  while (at < end) {
    SqliteStatement stmt;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db, at, static_cast<int>(end - at), stmt.out(), &tail);
    if (rc != SQLITE_OK) return sqlite_failure(db, rc);
    at = tail;
    if (!stmt.get()) continue;
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) return sqlite_failure(db, rc);
  }
  return Done{};
}

// The connection as a transaction's statements see it: the adapter's lock is already held.
class SqliteHeld final : public Sql {
 public:
  explicit SqliteHeld(sqlite3* db) : db_(db) {}
  using Sql::query;
  Expected<Rows> query(std::string_view statement, std::span<const Value> params) override {
    return sqlite_run(db_, statement, params);
  }
  Status batch(std::string_view statements) override { return sqlite_run_batch(db_, statements); }
  Status atomically(const std::function<Status(Sql&)>& work) override {
    // Nested: a savepoint inside the open transaction.
    if (auto begun = sqlite_run_batch(db_, "savepoint nested"); !begun) return begun;
    std::optional<Status> result;
    try {
      result.emplace(work(*this));
    } catch (...) {
      (void)sqlite_run_batch(db_, "rollback to nested; release nested");
      throw;
    }
    Status done = std::move(*result);
    if (!done) {
      (void)sqlite_run_batch(db_, "rollback to nested; release nested");
      return done;
    }
    if (auto released = sqlite_run_batch(db_, "release nested"); !released) return released;
    return done;
  }

 private:
  sqlite3* db_;
};

}  // namespace

Expected<std::shared_ptr<Sqlite>> Sqlite::open(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) {
    return StoreError("the database path holds a zero byte");
  }
  const std::string p(path);
  sqlite3* db = nullptr;
  // The adapter's own lock serialises all use, so SQLite's mutexes would be pure cost.
  const int flags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(p.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    StoreError error =
        db ? sqlite_failure(db, rc) : StoreError(std::string(sqlite3_errstr(rc)), rc);
    sqlite3_close(db);
    return error;
  }
  auto adapter = std::make_shared<Sqlite>(db);
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  if (auto wal = sqlite_run(db, "pragma journal_mode = wal", {}); !wal)
    return std::move(wal).error();
  return adapter;
}

Sqlite::~Sqlite() {
  sqlite3_close_v2(db_);
}

Expected<Rows> Sqlite::query(std::string_view statement, std::span<const Value> params) {
  std::lock_guard hold(lock_);
  return sqlite_run(db_, statement, params);
}

Status Sqlite::batch(std::string_view statements) {
  std::lock_guard hold(lock_);
  return sqlite_run_batch(db_, statements);
}

Status Sqlite::atomically(const std::function<Status(Sql&)>& work) {
  std::lock_guard hold(lock_);
  // Immediate: the write lock is taken up front, so the transaction cannot fail half-way on
  // another process's write lock after it read.
  if (auto begun = sqlite_run_batch(db_, "begin immediate"); !begun) return begun;
  SqliteHeld held(db_);
  std::optional<Status> result;
  try {
    result.emplace(work(held));
  } catch (...) {
    (void)sqlite_run_batch(db_, "rollback");
    throw;
  }
  Status done = std::move(*result);
  if (!done) {
    (void)sqlite_run_batch(db_, "rollback");
    return done;
  }
  if (auto committed = sqlite_run_batch(db_, "commit"); !committed) {
    if (!sqlite3_get_autocommit(db_)) (void)sqlite_run_batch(db_, "rollback");
    return committed;
  }
  return done;
}

}  // namespace vornalith::cloud
