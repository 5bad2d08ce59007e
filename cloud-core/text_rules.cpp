#include "cloud-core/text_rules.hpp"

#include <cstdint>

namespace vornalith::cloud::text_rules {

namespace {

// Decodes the scalar value at s[i] and advances i; an invalid sequence yields one byte as
// U+FFFD.
char32_t next_utf8_scalar(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len = 1;
  char32_t c = 0xFFFD;
  if (b0 < 0x80) {
    c = b0;
  } else if (b0 >= 0xC2 && b0 < 0xE0) {
    len = 2;
    c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 < 0xF0) {
    len = 3;
    c = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 < 0xF5) {
    len = 4;
    c = b0 & 0x07;
  } else {
    ++i;
    return 0xFFFD;
  }
  if (i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    c = (c << 6) | (b & 0x3F);
  }
  i += len;
  return c;
}

// Unicode's White_Space property.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

bool valid_name(std::string_view name, std::size_t limit) {
  std::size_t count = 0;
  bool visible = false;
  for (std::size_t i = 0; i < name.size();) {
    const char32_t c = next_utf8_scalar(name, i);
    ++count;
    if (!is_unicode_space(c)) visible = true;
    if (count > limit) return false;
  }
  return visible;
}

}  // namespace vornalith::cloud::text_rules
