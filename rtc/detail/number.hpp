// Unsigned decimal fields of the engine's text formats (candidate lines, session descriptions).
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

namespace vornalith::rtc::detail {

// Reads `text` as an unsigned decimal of at most `max_length` characters that fits in T; leaves
// `out` alone and returns false otherwise.
template <typename T>
bool parse_number(std::string_view text, T& out, std::size_t max_length) {
  if (text.empty() || text.size() > max_length) return false;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return false;
  if (value > std::numeric_limits<T>::max()) return false;
  out = static_cast<T>(value);
  return true;
}

}  // namespace vornalith::rtc::detail
