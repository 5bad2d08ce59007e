// UTF-8 helpers shared by redaction, the length cut and the JSON text of records.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vornalith::client_log::detail {

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0 when it is not one.
std::size_t utf8_sequence(std::string_view s);

// `s` with every ill-formed sequence replaced by U+FFFD (one per maximal ill-formed prefix).
std::string valid_utf8(std::string_view s);

// Number of Unicode scalar values of valid UTF-8 `s`.
std::size_t utf8_length(std::string_view s);

// Byte offset of the first `chars` characters of valid UTF-8 `s` (its size when shorter).
std::size_t utf8_prefix(std::string_view s, std::size_t chars);

}  // namespace vornalith::client_log::detail
