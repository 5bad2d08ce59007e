#include "bridge/input/keysyms.hpp"

#include <xkbcommon/xkbcommon.h>

namespace vornalith::bridge::input {

std::vector<char32_t> code_points(std::string_view utf8) {
  std::vector<char32_t> out;
  out.reserve(utf8.size());
  std::size_t i = 0;
  while (i < utf8.size()) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    std::size_t length = 0;
    char32_t c = 0;
    if (lead < 0x80) {
      length = 1;
      c = lead;
    } else if ((lead & 0xe0) == 0xc0) {
      length = 2;
      c = lead & 0x1f;
    } else if ((lead & 0xf0) == 0xe0) {
      length = 3;
      c = lead & 0x0f;
    } else if ((lead & 0xf8) == 0xf0) {
      length = 4;
      c = lead & 0x07;
    } else {
      ++i;
      continue;
    }
    bool good = i + length <= utf8.size();
    for (std::size_t k = 1; good && k < length; ++k) {
      const auto next = static_cast<unsigned char>(utf8[i + k]);
      if ((next & 0xc0) != 0x80) good = false;
      c = (c << 6) | (next & 0x3f);
    }
    if (!good) {
      ++i;
      continue;
    }
    out.push_back(c);
    i += length;
  }
  return out;
}

std::uint32_t char_keysym(char32_t c) {
  if (c == U'\n') return kKeysymReturn;
  return xkb_utf32_to_keysym(static_cast<std::uint32_t>(c));
}

std::vector<std::uint32_t> text_keysyms(std::string_view utf8) {
  std::vector<std::uint32_t> out;
  for (char32_t c : code_points(utf8))
    if (auto sym = char_keysym(c)) out.push_back(sym);
  return out;
}

}  // namespace vornalith::bridge::input
