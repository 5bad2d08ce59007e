// The SQL adapter of the cloud program over one SQLite connection to the data file.
//
// One connection and one lock: every statement of every thread runs on the connection while
// holding the lock, from preparation to the last row, and results are read completely before the
// lock is released. The file is in write-ahead-log mode; a statement that meets another process's
// lock waits up to 5 s and then fails with SQLite's busy error.
#pragma once

#include <memory>
#include <mutex>
#include <string_view>

#include "cloud-core/sql.hpp"

struct sqlite3;

namespace vornalith::cloud {

inline constexpr int kBusyTimeoutMs = 5000;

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

  explicit Sqlite(sqlite3* db) : db_(db) {}

 private:
  std::mutex lock_;
  sqlite3* db_;
};

}  // namespace vornalith::cloud
