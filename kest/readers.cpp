#include "kest/readers.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>

#include "proto/json/codec.hpp"

namespace vornalith::kest::commands {

namespace {

Error missing(std::string_view name) {
  return Error("missing " + std::string(name));
}
Error not_a_number(std::string_view name) {
  return Error(std::string(name) + " must be a number");
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Decimal digits after an optional sign; the magnitude, or none when it is not such a word or
// exceeds `limit`.
std::optional<std::uint64_t> magnitude(std::string_view digits, std::uint64_t limit) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (!is_digit(c)) return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (value > (limit - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

bool equals_lower(std::string_view word, std::string_view lower) {
  if (word.size() != lower.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    char c = word[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// The standard decimal syntax: [sign] digits [. digits] [(e|E) [sign] digits], a digit on at
// least one side of the point; or inf, infinity, nan in any case after an optional sign.
std::optional<double> parse_f64(std::string_view word) {
  std::string_view rest = word;
  bool negative = false;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  if (equals_lower(rest, "inf") || equals_lower(rest, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  if (equals_lower(rest, "nan")) return std::numeric_limits<double>::quiet_NaN();
  std::size_t i = 0;
  std::size_t whole = 0;
  while (i < rest.size() && is_digit(rest[i])) {
    ++i;
    ++whole;
  }
  std::size_t fraction = 0;
  if (i < rest.size() && rest[i] == '.') {
    ++i;
    while (i < rest.size() && is_digit(rest[i])) {
      ++i;
      ++fraction;
    }
  }
  if (whole == 0 && fraction == 0) return std::nullopt;
  if (i < rest.size() && (rest[i] == 'e' || rest[i] == 'E')) {
    ++i;
    if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) ++i;
    std::size_t exponent = 0;
    while (i < rest.size() && is_digit(rest[i])) {
      ++i;
      ++exponent;
    }
    if (exponent == 0) return std::nullopt;
  }
  if (i != rest.size()) return std::nullopt;
  std::string text(word);
  return std::strtod(text.c_str(), nullptr);
}

}  // namespace

Result<std::int32_t> number_i32(std::optional<std::string_view> word, std::string_view name) {
  if (!word) return missing(name);
  std::string_view digits = *word;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  std::uint64_t limit = negative ? 2147483648ULL : 2147483647ULL;
  auto value = magnitude(digits, limit);
  if (!value) return not_a_number(name);
  if (negative) return static_cast<std::int32_t>(-static_cast<std::int64_t>(*value));
  return static_cast<std::int32_t>(*value);
}

Result<std::uint32_t> number_u32(std::optional<std::string_view> word, std::string_view name) {
  if (!word) return missing(name);
  std::string_view digits = *word;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  auto value = magnitude(digits, std::numeric_limits<std::uint32_t>::max());
  if (!value) return not_a_number(name);
  return static_cast<std::uint32_t>(*value);
}

Result<double> number_f64(std::optional<std::string_view> word, std::string_view name) {
  if (!word) return missing(name);
  auto value = parse_f64(*word);
  if (!value) return not_a_number(name);
  return *value;
}

Result<std::uint64_t> bitrate(std::string_view word) {
  double factor = 1;
  std::string_view number = word;
  if (!word.empty()) {
    char last = word.back();
    if (last == 'k' || last == 'K') factor = 1e3;
    if (last == 'm' || last == 'M') factor = 1e6;
    if (factor != 1) number.remove_suffix(1);
  }
  auto value = parse_f64(number);
  if (!value) return Error("bitrate must look like 8M or 500k");
  double product = *value * factor;
  if (std::isnan(product) || product <= 0) return std::uint64_t{0};
  // 2^64 exactly as a double.
  if (product >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(product);
}

std::vector<Input> key_events(std::string_view rest) {
  std::vector<Input> events;
  auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  std::size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && is_space(rest[i]))
      ++i;
    std::size_t start = i;
    while (i < rest.size() && !is_space(rest[i]))
      ++i;
    if (start == i) break;
    std::string_view chord = rest.substr(start, i - start);
    std::vector<std::string> names;
    std::size_t from = 0;
    for (;;) {
      std::size_t plus = chord.find('+', from);
      names.emplace_back(chord.substr(from, plus == std::string_view::npos ? plus : plus - from));
      if (plus == std::string_view::npos) break;
      from = plus + 1;
    }
    for (const auto& name : names)
      events.emplace_back(input::Key{name, true});
    for (auto it = names.rbegin(); it != names.rend(); ++it)
      events.emplace_back(input::Key{*it, false});
  }
  return events;
}

Result<Doctor> read_doctor(std::span<const std::uint8_t> bytes) {
  auto read = json::from_bytes<Doctor>(bytes);
  if (!read.ok()) return Error(read.error().text());
  return std::move(read).value();
}

Result<std::optional<Clipboard>> read_clipboard(std::span<const std::uint8_t> bytes) {
  auto read = json::from_bytes<std::optional<Clipboard>>(bytes);
  if (!read.ok()) return Error(read.error().text());
  return std::move(read).value();
}

}  // namespace vornalith::kest::commands
