// The one error value of every JSON reader, and the builders of its texts.
//
// An error holds a message, a class and, when the text reader found it, the line and column of the
// point where reading stopped (both 0 otherwise). `text()` is what callers print: the message with
// " at line L column C" appended when there is a position.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/error.hpp"

namespace vornalith::json {

enum class ErrorClass : uint8_t {
  eof,     // the text ended early ("EOF while parsing ...")
  syntax,  // the JSON text itself is malformed
  data,    // well-formed JSON that does not fit the requested type
};

class Error {
 public:
  Error() = default;
  Error(ErrorClass cls, std::string message, std::size_t line = 0, std::size_t column = 0)
      : message_(std::move(message)), class_(cls), line_(line), column_(column) {}

  [[nodiscard]] ErrorClass error_class() const { return class_; }
  [[nodiscard]] bool is_eof() const { return class_ == ErrorClass::eof; }
  [[nodiscard]] bool is_syntax() const { return class_ == ErrorClass::syntax; }
  [[nodiscard]] bool is_data() const { return class_ == ErrorClass::data; }
  // The message without the position suffix.
  [[nodiscard]] const std::string& message() const { return message_; }
  [[nodiscard]] std::size_t line() const { return line_; }
  [[nodiscard]] std::size_t column() const { return column_; }
  [[nodiscard]] std::string text() const;

  void set_position(std::size_t line, std::size_t column) {
    line_ = line;
    column_ = column;
  }

 private:
  std::string message_;
  ErrorClass class_ = ErrorClass::data;
  std::size_t line_ = 0;
  std::size_t column_ = 0;
};

// A value or the error that stopped reading it.
template <class T>
using Result = base::Result<T, Error>;

// The text between double quotes, with quotes, backslashes and invisible characters escaped
// (\0, \t, \n, \r, \u{7f}): how error lines show a text that a person typed.
[[nodiscard]] std::string quoted(std::string_view text);

// Describes an offending value inside the texts below ("integer `5`", "string \"x\"", "map").
namespace found {
[[nodiscard]] std::string boolean(bool b);
[[nodiscard]] std::string unsigned_integer(uint64_t u);
[[nodiscard]] std::string signed_integer(int64_t i);
[[nodiscard]] std::string floating(double f);
[[nodiscard]] std::string string(std::string_view s);
inline constexpr std::string_view kNull = "null";
inline constexpr std::string_view kSequence = "sequence";
inline constexpr std::string_view kMap = "map";
inline constexpr std::string_view kUnitVariant = "unit variant";
}  // namespace found

// The messages of the data errors (without position).
[[nodiscard]] std::string invalid_type(std::string_view found, std::string_view expecting);
[[nodiscard]] std::string invalid_value(std::string_view found, std::string_view expecting);
[[nodiscard]] std::string invalid_length(std::size_t count, std::string_view expecting);
[[nodiscard]] std::string missing_field(std::string_view key);
[[nodiscard]] std::string duplicate_field(std::string_view key);
[[nodiscard]] std::string unknown_variant(std::string_view name,
                                          std::span<const std::string_view> expected);
// "N elements" / "1 element", the tail of several expecting texts.
[[nodiscard]] std::string elements(std::size_t n);

}  // namespace vornalith::json
