#include "cloud/sqlite.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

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

// Leaves a cached statement ready for its next use on every way out: its rows and its
// bindings are dropped.
class Rewind {
 public:
  explicit Rewind(sqlite3_stmt* stmt) : stmt_(stmt) {}
  ~Rewind() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  Rewind(const Rewind&) = delete;
  Rewind& operator=(const Rewind&) = delete;

 private:
  sqlite3_stmt* stmt_;
};

// Finalises a statement that was not cached.
struct Finalize {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};

Expected<Rows> sqlite_step(sqlite3* db, sqlite3_stmt* stmt, std::span<const Value> params) {
  Rewind rewind(stmt);
  const int wanted = sqlite3_bind_parameter_count(stmt);
  if (static_cast<std::size_t>(wanted) != params.size()) {
    return StoreError("wrong number of parameters: the statement takes " + std::to_string(wanted) +
                      ", " + std::to_string(params.size()) + " were given");
  }
  int rc = SQLITE_OK;
  for (std::size_t i = 0; i < params.size(); ++i) {
    const int at = static_cast<int>(i) + 1;
    const Value& v = params[i];
    if (v.is_null()) {
      rc = sqlite3_bind_null(stmt, at);
    } else if (const auto* n = v.integer()) {
      rc = sqlite3_bind_int64(stmt, at, *n);
    } else if (const auto* t = v.text()) {
      // The parameters outlive the statement's run, and the bindings are cleared after it.
      rc = sqlite3_bind_text64(stmt, at, t->data(), t->size(), SQLITE_STATIC, SQLITE_UTF8);
    } else {
      const auto& b = *v.blob();
      rc = sqlite3_bind_blob64(stmt, at, b.data(), b.size(), SQLITE_STATIC);
    }
    if (rc != SQLITE_OK) return sqlite_failure(db, rc);
  }

  Rows rows;
  const int columns = sqlite3_column_count(stmt);
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    Row row;
    row.reserve(static_cast<std::size_t>(columns));
    for (int c = 0; c < columns; ++c) {
      switch (sqlite3_column_type(stmt, c)) {
        case SQLITE_NULL:
          row.emplace_back(Value::Null{});
          break;
        case SQLITE_INTEGER:
          row.emplace_back(static_cast<std::int64_t>(sqlite3_column_int64(stmt, c)));
          break;
        case SQLITE_FLOAT:
          row.emplace_back(sqlite_truncate_real(sqlite3_column_double(stmt, c)));
          break;
        case SQLITE_TEXT: {
          const unsigned char* t = sqlite3_column_text(stmt, c);
          const auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt, c));
          if (!utf8::valid(std::string_view(reinterpret_cast<const char*>(t), n))) {
            return StoreError("column " + std::to_string(c) + " holds text that is not UTF-8");
          }
          row.emplace_back(std::string(reinterpret_cast<const char*>(t), n));
          break;
        }
        default: {
          const auto* b = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, c));
          const auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt, c));
          row.emplace_back(Value::Blob(b, b + n));
        }
      }
    }
    rows.push_back(std::move(row));
  }
  if (rc != SQLITE_DONE) return sqlite_failure(db, rc);
  return rows;
}

}  // namespace

// The connection's prepared statements by their text, so that a statement the store runs again is
// parsed once per connection. Statements past kStatementCacheCapacity run uncached.
struct Sqlite::Statements {
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept {
      return std::hash<std::string_view>{}(text);
    }
  };
  std::unordered_map<std::string, sqlite3_stmt*, TextHash, std::equal_to<>> cached;

  ~Statements() {
    for (auto& [text, stmt] : cached)
      sqlite3_finalize(stmt);
  }
};

namespace {

Expected<Rows> sqlite_run(sqlite3* db, Sqlite::Statements& statements, std::string_view text,
                          std::span<const Value> params) {
  if (auto found = statements.cached.find(text); found != statements.cached.end())
    return sqlite_step(db, found->second, params);
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(db, text.data(), static_cast<int>(text.size()),
                              SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  std::unique_ptr<sqlite3_stmt, Finalize> owned(stmt);
  if (rc != SQLITE_OK) return sqlite_failure(db, rc);
  if (!stmt) return Rows{};  // only white space or a comment
  if (statements.cached.size() < kStatementCacheCapacity) {
    statements.cached.emplace(std::string(text), owned.release());
    return sqlite_step(db, stmt, params);
  }
  return sqlite_step(db, stmt, params);
}

Status sqlite_run_batch(sqlite3* db, std::string_view text) {
  const char* at = text.data();
  const char* end = text.data() + text.size();
  while (at < end) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db, at, static_cast<int>(end - at), &raw, &tail);
    std::unique_ptr<sqlite3_stmt, Finalize> stmt(raw);
    if (rc != SQLITE_OK) return sqlite_failure(db, rc);
    at = tail;
    if (!stmt) continue;
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) return sqlite_failure(db, rc);
  }
  return Done{};
}

// The connection as a transaction's statements see it: the adapter's lock is already held.
class SqliteHeld final : public Sql {
 public:
  SqliteHeld(sqlite3* db, Sqlite::Statements& statements) : db_(db), statements_(statements) {}
  using Sql::query;
  Expected<Rows> query(std::string_view statement, std::span<const Value> params) override {
    return sqlite_run(db_, statements_, statement, params);
  }
  Status batch(std::string_view statements) override { return sqlite_run_batch(db_, statements); }
  Status atomically(const std::function<Status(Sql&)>& work) override {
    // Nested: a savepoint inside the open transaction.
    if (auto begun = run("savepoint nested"); !begun) return begun;
    std::optional<Status> result;
    try {
      result.emplace(work(*this));
    } catch (...) {
      undo();
      throw;
    }
    Status done = std::move(*result);
    if (!done) {
      undo();
      return done;
    }
    if (auto released = run("release nested"); !released) return released;
    return done;
  }

 private:
  Status run(std::string_view statement) {
    auto ran = sqlite_run(db_, statements_, statement, {});
    if (!ran) return std::move(ran).error();
    return Done{};
  }
  void undo() {
    (void)run("rollback to nested");
    (void)run("release nested");
  }

  sqlite3* db_;
  Sqlite::Statements& statements_;
};

// One statement without parameters or rows, prepared once.
Status sqlite_run_one(sqlite3* db, Sqlite::Statements& statements, std::string_view statement) {
  auto ran = sqlite_run(db, statements, statement, {});
  if (!ran) return std::move(ran).error();
  return Done{};
}

}  // namespace

std::optional<std::string> store_file(std::string_view path) {
  if (path.empty() || path == ":memory:") return std::nullopt;
  if (!path.starts_with("file:")) return std::string(path);
  std::string_view rest = path.substr(5);
  if (std::size_t end = rest.find_first_of("?#"); end != std::string_view::npos) {
    if (rest.substr(end).find("mode=memory") != std::string_view::npos) return std::nullopt;
    rest = rest.substr(0, end);
  }
  if (rest.starts_with("//localhost/")) {
    rest.remove_prefix(11);
  } else if (rest.starts_with("///")) {
    rest.remove_prefix(2);
  }
  if (rest.empty() || rest == ":memory:" || rest.find('%') != std::string_view::npos)
    return std::nullopt;
  return std::string(rest);
}

Expected<StoreLock> StoreLock::take(std::string_view path) {
  auto file = store_file(path);
  if (!file) return StoreLock(-1);
  const std::string lock_path = *file + ".lock";
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return StoreError(Error("lock the store " + *file, {std::strerror(errno)}));
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) {
      return StoreError("another vornalith-cloud is running on the store " + *file + " (it holds " +
                        lock_path + ")");
    }
    return StoreError(Error("lock the store " + *file, {std::strerror(error)}));
  }
  return StoreLock(fd);
}

StoreLock::~StoreLock() {
  if (fd_ >= 0) ::close(fd_);
}

Expected<std::shared_ptr<Sqlite>> Sqlite::open(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) {
    return StoreError("the database path holds a zero byte");
  }
  const std::string p(path);
  // Tokens and pairing codes are secrets: a new file is its owner's alone. A failure here is
  // left for SQLite to report.
  if (auto file = store_file(path)) {
    int fd = ::open(file->c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  }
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
  if (auto wal = sqlite_run_batch(db, "pragma journal_mode = wal"); !wal)
    return std::move(wal).error();
  return adapter;
}

Sqlite::Sqlite(sqlite3* db) : db_(db), statements_(std::make_unique<Statements>()) {}

Sqlite::~Sqlite() {
  statements_.reset();
  sqlite3_close_v2(db_);
}

Expected<Rows> Sqlite::query(std::string_view statement, std::span<const Value> params) {
  std::lock_guard hold(lock_);
  return sqlite_run(db_, *statements_, statement, params);
}

Status Sqlite::batch(std::string_view statements) {
  std::lock_guard hold(lock_);
  return sqlite_run_batch(db_, statements);
}

Status Sqlite::atomically(const std::function<Status(Sql&)>& work) {
  std::lock_guard hold(lock_);
  // Immediate: the write lock is taken up front, so the transaction cannot fail half-way on
  // another process's write lock after it read.
  if (auto begun = sqlite_run_one(db_, *statements_, "begin immediate"); !begun) return begun;
  SqliteHeld held(db_, *statements_);
  std::optional<Status> result;
  try {
    result.emplace(work(held));
  } catch (...) {
    (void)sqlite_run_one(db_, *statements_, "rollback");
    throw;
  }
  Status done = std::move(*result);
  if (!done) {
    (void)sqlite_run_one(db_, *statements_, "rollback");
    return done;
  }
  if (auto committed = sqlite_run_one(db_, *statements_, "commit"); !committed) {
    if (!sqlite3_get_autocommit(db_)) (void)sqlite_run_one(db_, *statements_, "rollback");
    return committed;
  }
  return done;
}

}  // namespace vornalith::cloud
