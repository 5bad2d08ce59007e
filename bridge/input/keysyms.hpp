// Characters as X keysyms, the form in which every back end types text.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace vornalith::bridge::input {

inline constexpr std::uint32_t kKeysymReturn = 0xff0d;

// The code points of UTF-8 text; ill-formed parts are skipped.
std::vector<char32_t> code_points(std::string_view text);

// xkbcommon's Unicode-to-keysym conversion, except that a line feed is Return (a terminal or an
// editor wants the Enter key, not the rarely bound Linefeed keysym). 0: no keysym.
std::uint32_t char_keysym(char32_t c);

// The keysyms of the text in order, characters without one left out.
std::vector<std::uint32_t> text_keysyms(std::string_view text);

}  // namespace vornalith::bridge::input
