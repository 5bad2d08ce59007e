// UTF-8 helpers shared by redaction, the length cut and the JSON text of records, under the names
// the log uses; the one decoder behind them is proto/json/utf8.hpp.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "proto/json/utf8.hpp"

namespace vornalith::client_log::detail {

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0 when it is not one.
inline std::size_t utf8_sequence(std::string_view s) {
  return s.empty() ? 0 : utf8::sequence(s, 0).length;
}

// `s` with every ill-formed sequence replaced by U+FFFD (one per maximal ill-formed prefix).
inline std::string valid_utf8(std::string_view s) {
  return utf8::lossy(s);
}

// Number of Unicode scalar values of valid UTF-8 `s`.
inline std::size_t utf8_length(std::string_view s) {
  return utf8::length(s);
}

// Byte offset of the first `chars` characters of valid UTF-8 `s` (its size when shorter).
inline std::size_t utf8_prefix(std::string_view s, std::size_t chars) {
  return utf8::prefix(s, chars);
}

}  // namespace vornalith::client_log::detail
