// The SQL door of the cloud core: `Value`, the `Sql` interface that the token store runs its
// statements through, and `StoreError`, the failure of a store operation.
//
// The core never names a database library. The cloud program supplies one implementation (the
// SQLite adapter in cloud/); tests may supply others. An implementation must be safe to call
// from many threads at once and must run each call as one unit on its connection.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace vornalith::cloud {

// One SQL parameter or result column.
class Value {
 public:
  struct Null {
    friend bool operator==(Null, Null) = default;
  };
  using Blob = std::vector<std::uint8_t>;

  Value() = default;
  Value(Null) {}  // NOLINT: implicit by design
  template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>) Value(I i)  // NOLINT
      : v_(static_cast<std::int64_t>(i)) {}
  Value(std::string s) : v_(std::move(s)) {}         // NOLINT
  Value(std::string_view s) : v_(std::string(s)) {}  // NOLINT
  Value(const char* s) : v_(std::string(s)) {}       // NOLINT
  Value(Blob b) : v_(std::move(b)) {}                // NOLINT

  [[nodiscard]] bool is_null() const { return v_.index() == 0; }
  [[nodiscard]] const std::int64_t* integer() const { return std::get_if<std::int64_t>(&v_); }
  [[nodiscard]] const std::string* text() const { return std::get_if<std::string>(&v_); }
  [[nodiscard]] const Blob* blob() const { return std::get_if<Blob>(&v_); }

  // "Null", "Integer(5)", "Text(\"x\")", "Blob([1, 2])".
  [[nodiscard]] std::string debug() const;

  friend bool operator==(const Value&, const Value&) = default;

 private:
  std::variant<Null, std::int64_t, std::string, Blob> v_;
};

using Row = std::vector<Value>;
using Rows = std::vector<Row>;

// A failed store or SQL operation. It is the project's error value plus what the API needs to
// answer it: whether it is a per-account limit (answered 429), and the database's extended result
// code where the database reported the failure (0 otherwise).
class StoreError {
 public:
  explicit StoreError(Error error, int code = 0) : error_(std::move(error)), code_(code) {}
  explicit StoreError(std::string message, int code = 0)
      : error_(std::move(message)), code_(code) {}
  // A per-account limit: a fixed message, shown alone.
  static StoreError limit(std::string_view message);

  [[nodiscard]] bool is_limit() const { return limit_; }
  [[nodiscard]] int code() const { return code_; }
  [[nodiscard]] const Error& error() const { return error_; }
  [[nodiscard]] const std::string& message() const { return error_.message(); }
  // The message and its causes joined by ": ".
  [[nodiscard]] std::string joined() const { return error_.joined(); }

 private:
  Error error_;
  int code_ = 0;
  bool limit_ = false;
};

// A value or the StoreError that prevented it.
template <class T>
using Expected = base::Result<T, StoreError>;

struct Done {};
using Status = Expected<Done>;

// The statements of the core run through this interface.
//
// Thread-safety: every call may come from any thread; an implementation serialises them so that
// statements never interleave on one connection. Calls are synchronous and may block while
// another thread's statement runs.
class Sql {
 public:
  virtual ~Sql() = default;

  // Runs one statement with "?" parameters bound by position and returns all its rows (none for
  // a statement that returns no columns). A parameter count that differs from the statement's is
  // an error and nothing runs.
  virtual Expected<Rows> query(std::string_view statement, std::span<const Value> params) = 0;
  Expected<Rows> query(std::string_view statement, std::initializer_list<Value> params) {
    return query(statement, std::span<const Value>(params.begin(), params.size()));
  }

  // Runs statements separated by ";" without parameters, each to completion; stops at the first
  // error.
  virtual Status batch(std::string_view statements) = 0;

  // Runs `work` as one transaction: the statements it runs through the `Sql` it is given commit
  // together when it succeeds and are rolled back when it fails (its error is then the result).
  // No other caller's statement runs in between. `work` must use only the given `Sql`.
  virtual Status atomically(const std::function<Status(Sql&)>& work) = 0;
};

}  // namespace vornalith::cloud
