// The project's one error type, a message with a chain of context strings, and the result of an
// operation that can fail.
//
// An operation that fails returns an Error whose message says what failed; a caller that adds
// context wraps it with `context("what I was doing")`, which makes the new text the message and
// moves the old message to the front of the causes. An operating system's error becomes an Error
// through `os_error`, which every folder uses so that the same failure reads the same everywhere.
// Plain value types; no dependencies. Both are also named in `vornalith` itself, where every folder
// of the project finds them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

namespace vornalith::base {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, std::vector<std::string> causes = {})
      : message_(std::move(message)), causes_(std::move(causes)) {}

  // The outermost text alone, as an error's display text.
  const std::string& what() const { return message_; }
  const std::string& message() const { return message_; }
  // Outermost first.
  const std::vector<std::string>& causes() const { return causes_; }
  // The operating system's error number of an error made by os_error (kept through context),
  // else 0.
  int os_code() const { return os_code_; }

  // This error as the cause of a new one whose message is `message`.
  [[nodiscard]] Error context(std::string message) const&;
  [[nodiscard]] Error context(std::string message) &&;

  // The message, then for causes an empty line, "Caused by:" and one line per cause: a single
  // cause indented by four spaces, several numbered from 0 right-aligned in five columns and ": ".
  // A cause of several lines continues at the column of its text. No trailing newline.
  std::string diagnostic() const;
  // The message and its causes joined by ": ".
  std::string joined() const;
  // What an entry point prints on standard error: "Error: ", the diagnostic text and a newline.
  std::string exit_text() const;

 private:
  std::string message_;
  std::vector<std::string> causes_;
  int os_code_ = 0;

  friend Error os_error(const std::error_code& ec);
};

// An operating system's error number as an Error: its description and, in parentheses, the number
// ("No such file or directory (os error 2)").
Error os_error(int code);
Error os_error(const std::error_code& ec);

// The value of an operation that can fail, or its error: `Error` unless a layer has an error type
// of its own (the JSON reader's, the bridge pipe's, the cloud API's and store's).
template <typename T, typename E = Error>
class [[nodiscard]] Result {
 public:
  Result(T value) : data_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit
  Result(E error) : data_(std::in_place_index<1>, std::move(error)) {}  // NOLINT: implicit

  [[nodiscard]] bool ok() const { return data_.index() == 0; }
  explicit operator bool() const { return ok(); }
  // Each accessor requires the matching state.
  [[nodiscard]] const T& value() const& { return std::get<0>(data_); }
  [[nodiscard]] T& value() & { return std::get<0>(data_); }
  [[nodiscard]] T&& value() && { return std::get<0>(std::move(data_)); }
  [[nodiscard]] const E& error() const& { return std::get<1>(data_); }
  [[nodiscard]] E&& error() && { return std::get<1>(std::move(data_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, E> data_;
};

// Success without a value, or an error. `Result<void>{}` is success.
template <typename E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(E error) : error_(std::move(error)) {}  // NOLINT: implicit

  [[nodiscard]] bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  // Requires a failure.
  [[nodiscard]] const E& error() const& { return *error_; }
  [[nodiscard]] E&& error() && { return *std::move(error_); }

 private:
  std::optional<E> error_;
};

}  // namespace vornalith::base

namespace vornalith {
using base::Error;
using base::Result;
}  // namespace vornalith
