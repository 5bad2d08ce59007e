#include "bridge/input/keysyms.hpp"

#include <xkbcommon/xkbcommon.h>

#include "proto/json/utf8.hpp"

namespace vornalith::bridge::input {

std::vector<char32_t> code_points(std::string_view text) {
  constexpr unsigned char kLeadBits[] = {0, 0x7f, 0x1f, 0x0f, 0x07};
  std::vector<char32_t> out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const utf8::Sequence sequence = utf8::sequence(text, i);
    if (sequence.length == 0) {
      i += sequence.broken_at == 0 ? 1 : sequence.broken_at;
      continue;
    }
    char32_t c = static_cast<unsigned char>(text[i]) & kLeadBits[sequence.length];
    for (std::size_t k = 1; k < sequence.length; ++k)
      c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
    out.push_back(c);
    i += sequence.length;
  }
  return out;
}

std::uint32_t char_keysym(char32_t c) {
  if (c == U'\n') return kKeysymReturn;
  return xkb_utf32_to_keysym(static_cast<std::uint32_t>(c));
}

std::vector<std::uint32_t> text_keysyms(std::string_view text) {
  std::vector<std::uint32_t> out;
  for (char32_t c : code_points(text))
    if (auto sym = char_keysym(c)) out.push_back(sym);
  return out;
}

}  // namespace vornalith::bridge::input
