#include "proto/input.hpp"

#include <array>
#include <utility>

namespace vornalith {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kKeyAliases = {{
    {"esc", "escape"},
    {"cmd", "meta"},
    {"ctrl", "control"},
    {"super", "meta"},
    {"return", "enter"},
    {"option", "alt"},
}};

}  // namespace

std::string key_name(std::string_view name) {
  std::string lowered(name);
  // Bytes of non-ASCII characters are all >= 0x80 in UTF-8, so only ASCII capitals change.
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const auto& [alias, replacement] : kKeyAliases)
    if (lowered == alias) return std::string(replacement);
  return lowered;
}

}  // namespace vornalith
