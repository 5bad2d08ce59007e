#include "proto/json/error.hpp"

#include <charconv>

#include "proto/json/writer.hpp"

namespace vornalith::json {

namespace {

// Decodes one UTF-8 character at s[i] (the reader only hands over valid UTF-8; anything else is
// shown byte by byte as a code point escape).
char32_t decode_utf8(std::string_view s, std::size_t& i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  int n = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
  if (b0 >= 0x80 && (b0 < 0xC2 || b0 > 0xF4 || i + static_cast<std::size_t>(n) > s.size())) {
    ++i;
    return b0;
  }
  char32_t c = n == 1 ? b0 : n == 2 ? (b0 & 0x1F) : n == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (int k = 1; k < n; ++k)
    c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += static_cast<std::size_t>(n);
  return c;
}

// Characters shown as \u{..} in a described string: controls, and the invisible formatting,
// separator and combining characters that would otherwise hide in an error line.
bool shown_escaped(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  if (c == 0xAD || c == 0x61C || c == 0x180E || c == 0xFEFF) return true;
  if (c >= 0x300 && c <= 0x36F) return true;
  if ((c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) ||
      (c >= 0x2060 && c <= 0x206F)) {
    return true;
  }
  if (c >= 0xFFF9 && c <= 0xFFFB) return true;
  if ((c >= 0xE000 && c <= 0xF8FF) || c >= 0xF0000) return true;  // private use
  return false;
}

void append_unsigned(std::string& out, uint64_t u) {
  char b[24];
  auto r = std::to_chars(b, b + sizeof b, u);
  out.append(b, r.ptr);
}

}  // namespace

std::string Error::text() const {
  if (line_ == 0 && column_ == 0) return message_;
  std::string t = message_;
  t.append(" at line ");
  append_unsigned(t, line_);
  t.append(" column ");
  append_unsigned(t, column_);
  return t;
}

namespace found {

std::string boolean(bool b) {
  return b ? "boolean `true`" : "boolean `false`";
}

std::string unsigned_integer(uint64_t u) {
  std::string s = "integer `";
  append_unsigned(s, u);
  s.push_back('`');
  return s;
}

std::string signed_integer(int64_t i) {
  std::string s = "integer `";
  char b[24];
  auto r = std::to_chars(b, b + sizeof b, i);
  s.append(b, r.ptr);
  s.push_back('`');
  return s;
}

std::string floating(double f) {
  std::string s = "floating point `";
  append_f64(s, f);
  s.push_back('`');
  return s;
}

std::string string(std::string_view text) {
  return "string " + quoted(text);
}

}  // namespace found

std::string quoted(std::string_view text) {
  std::string s = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t start = i;
    char32_t c = decode_utf8(text, i);
    switch (c) {
      case U'"':
        s.append("\\\"");
        continue;
      case U'\\':
        s.append("\\\\");
        continue;
      case 0:
        s.append("\\0");
        continue;
      case U'\t':
        s.append("\\t");
        continue;
      case U'\n':
        s.append("\\n");
        continue;
      case U'\r':
        s.append("\\r");
        continue;
      default:
        break;
    }
    if (shown_escaped(c)) {
      char b[16];
      auto r = std::to_chars(b, b + sizeof b, static_cast<uint32_t>(c), 16);
      s.append("\\u{");
      s.append(b, r.ptr);
      s.push_back('}');
    } else {
      s.append(text.substr(start, i - start));
    }
  }
  s.push_back('"');
  return s;
}

std::string invalid_type(std::string_view found, std::string_view expecting) {
  std::string s = "invalid type: ";
  s.append(found).append(", expected ").append(expecting);
  return s;
}

std::string invalid_value(std::string_view found, std::string_view expecting) {
  std::string s = "invalid value: ";
  s.append(found).append(", expected ").append(expecting);
  return s;
}

std::string invalid_length(std::size_t count, std::string_view expecting) {
  std::string s = "invalid length ";
  append_unsigned(s, count);
  s.append(", expected ").append(expecting);
  return s;
}

std::string missing_field(std::string_view key) {
  std::string s = "missing field `";
  s.append(key).push_back('`');
  return s;
}

std::string duplicate_field(std::string_view key) {
  std::string s = "duplicate field `";
  s.append(key).push_back('`');
  return s;
}

std::string unknown_variant(std::string_view name, std::span<const std::string_view> expected) {
  std::string s = "unknown variant `";
  s.append(name).append("`, expected ");
  if (expected.empty()) {
    s.append("no variants");
    return s;
  }
  if (expected.size() == 1) {
    s.append("`").append(expected[0]).append("`");
    return s;
  }
  if (expected.size() == 2) {
    s.append("`").append(expected[0]).append("` or `").append(expected[1]).append("`");
    return s;
  }
  s.append("one of ");
  for (std::size_t k = 0; k < expected.size(); ++k) {
    if (k != 0) s.append(", ");
    s.append("`").append(expected[k]).append("`");
  }
  return s;
}

std::string elements(std::size_t n) {
  std::string s;
  append_unsigned(s, n);
  s.append(n == 1 ? " element" : " elements");
  return s;
}

}  // namespace vornalith::json
