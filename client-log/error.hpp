// vornalith::Error: the project's one error type, a message with a chain of context strings.
//
// An operation that fails returns an Error whose message says what failed; a caller that adds
// context wraps it with `context("what I was doing")`, which makes the new text the message and
// moves the old message to the front of the causes. Plain value type; no dependencies.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vornalith {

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
};

// The value of an operation that can fail, or its error.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : data_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : data_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return data_.index() == 0; }
  explicit operator bool() const { return ok(); }
  // Each accessor requires the matching state.
  const T& value() const& { return std::get<0>(data_); }
  T& value() & { return std::get<0>(data_); }
  T&& value() && { return std::get<0>(std::move(data_)); }
  const Error& error() const { return std::get<1>(data_); }

 private:
  std::variant<T, Error> data_;
};

}  // namespace vornalith
