// The SQL adapter of the cloud program over one SQLite connection to the data file.
//
// A new data file is created readable and writable by its owner only (0600); SQLite gives its -wal
// and -shm files the data file's mode.
//
// One connection and one lock: every statement of every thread runs on the connection while
// holding the lock, from preparation to the last row, and results are read completely before the
// lock is released. A statement is prepared once and kept with the connection for the next call
// with the same text (at most kStatementCacheCapacity of them). The file is in write-ahead-log
// mode; a statement that meets another process's lock waits up to 5 s and then fails with SQLite's
// busy error.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "cloud-core/sql.hpp"

struct sqlite3;

namespace vornalith::cloud {

inline constexpr int kBusyTimeoutMs = 5000;
// Prepared statements kept per connection; the store runs about twenty distinct ones.
inline constexpr std::size_t kStatementCacheCapacity = 128;

// The store's file on disk for a path or a "file:" URI given to Sqlite::open; none for an
// in-memory or otherwise unnamed database.
std::optional<std::string> store_file(std::string_view path);

// An exclusive lock (flock) on "{data file}.lock", held while the value lives: one cloud per store.
class StoreLock {
 public:
  // Takes the lock without waiting; fails when another process holds it.
  static Expected<StoreLock> take(std::string_view path);

  StoreLock(StoreLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  StoreLock& operator=(StoreLock&&) = delete;
  StoreLock(const StoreLock&) = delete;
  ~StoreLock();

 private:
  explicit StoreLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

class Sqlite final : public Sql {
 public:
  // Opens (creating when missing) the file at `path`, or an SQLite URI "file:...".
  static Expected<std::shared_ptr<Sqlite>> open(std::string_view path);

  ~Sqlite() override;
  Sqlite(const Sqlite&) = delete;
  Sqlite& operator=(const Sqlite&) = delete;

  using Sql::query;
  Expected<Rows> query(std::string_view statement, std::span<const Value> params) override;
  Status batch(std::string_view statements) override;
  Status atomically(const std::function<Status(Sql&)>& work) override;

  explicit Sqlite(sqlite3* db);

  struct Statements;

 private:
  std::mutex lock_;
  sqlite3* db_;
  std::unique_ptr<Statements> statements_;
};

}  // namespace vornalith::cloud
