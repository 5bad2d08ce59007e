#include "bridge/input/key_codes.hpp"

#include <array>
#include <string>
#include <utility>

namespace vornalith::bridge::input {

namespace {

using CodeRow = std::pair<std::string_view, std::uint16_t>;

// Keys addressed by position; on X11 the desktop's layout decides the character they give.
constexpr std::array<CodeRow, 61> kPhysicalKeys = {{
    {"a", 30},   {"b", 48},   {"c", 46},   {"d", 32},   {"e", 18},   {"f", 33},   {"g", 34},
    {"h", 35},   {"i", 23},   {"j", 36},   {"k", 37},   {"l", 38},   {"m", 50},   {"n", 49},
    {"o", 24},   {"p", 25},   {"q", 16},   {"r", 19},   {"s", 31},   {"t", 20},   {"u", 22},
    {"v", 47},   {"w", 17},   {"x", 45},   {"y", 21},   {"z", 44},   {"1", 2},    {"2", 3},
    {"3", 4},    {"4", 5},    {"5", 6},    {"6", 7},    {"7", 8},    {"8", 9},    {"9", 10},
    {"0", 11},   {"-", 12},   {"=", 13},   {"[", 26},   {"]", 27},   {";", 39},   {"'", 40},
    {"`", 41},   {"\\", 43},  {",", 51},   {".", 52},   {"/", 53},   {"kp*", 55}, {"kp7", 71},
    {"kp8", 72}, {"kp9", 73}, {"kp-", 74}, {"kp4", 75}, {"kp5", 76}, {"kp6", 77}, {"kp+", 78},
    {"kp1", 79}, {"kp2", 80}, {"kp3", 81}, {"kp0", 82}, {"kp.", 83},
}};

// Modifier names give the left-hand key.
constexpr std::array<CodeRow, 40> kNamedKeys = {{
    {"kpenter", 96}, {"kp/", 98},    {"kp=", 117},     {"enter", 28},     {"return", 28},
    {"tab", 15},     {"escape", 1},  {"esc", 1},       {"backspace", 14}, {"delete", 111},
    {"space", 57},   {"up", 103},    {"down", 108},    {"left", 105},     {"right", 106},
    {"home", 102},   {"end", 107},   {"pageup", 104},  {"pagedown", 109}, {"shift", 42},
    {"control", 29}, {"ctrl", 29},   {"alt", 56},      {"option", 56},    {"meta", 125},
    {"cmd", 125},    {"super", 125}, {"capslock", 58}, {"f1", 59},        {"f2", 60},
    {"f3", 61},      {"f4", 62},     {"f5", 63},       {"f6", 64},        {"f7", 65},
    {"f8", 66},      {"f9", 67},     {"f10", 68},      {"f11", 87},       {"f12", 88},
}};

using SymRow = std::pair<std::string_view, std::uint32_t>;

constexpr std::array<SymRow, 28> kX11NamedKeys = {{
    {"up", 0xff52},        {"down", 0xff54},     {"left", 0xff51},   {"right", 0xff53},
    {"home", 0xff50},      {"end", 0xff57},      {"pageup", 0xff55}, {"pagedown", 0xff56},
    {"tab", 0xff09},       {"esc", 0xff1b},      {"escape", 0xff1b}, {"enter", 0xff0d},
    {"return", 0xff0d},    {"kpenter", 0xff0d},  {"space", 0x20},    {"delete", 0xffff},
    {"backspace", 0xff08}, {"capslock", 0xffe5}, {"shift", 0xffe1},  {"ctrl", 0xffe3},
    {"control", 0xffe3},   {"alt", 0xffe9},      {"option", 0xffe9}, {"meta", 0xffeb},
    {"cmd", 0xffeb},       {"super", 0xffeb},    {"kp/", 0x2f},      {"kp=", 0x3d},
}};

constexpr std::uint32_t kKeysymF1 = 0xffbe;
constexpr unsigned kFunctionKeys = 12;

std::string lowered(std::string_view name) {
  std::string out(name);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

template <class Table>
auto find(const Table& table, std::string_view name)
    -> std::optional<typename Table::value_type::second_type> {
  for (const auto& [row, value] : table)
    if (row == name) return value;
  return std::nullopt;
}

// "f" and an unsigned decimal number from 1 to 12; leading zeros and one leading "+" are allowed.
std::optional<unsigned> function_key(std::string_view name) {
  if (name.size() < 2 || name[0] != 'f') return std::nullopt;
  std::string_view digits = name.substr(1);
  if (digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  unsigned number = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + static_cast<unsigned>(c - '0');
    if (number > kFunctionKeys) return std::nullopt;
  }
  if (number == 0) return std::nullopt;
  return number;
}

}  // namespace

std::optional<std::uint8_t> physical(std::string_view name) {
  if (auto code = find(kPhysicalKeys, lowered(name))) return static_cast<std::uint8_t>(*code + 8);
  return std::nullopt;
}

std::optional<std::uint16_t> evdev(std::string_view name) {
  const std::string lower = lowered(name);
  if (auto code = find(kPhysicalKeys, lower)) return code;
  return find(kNamedKeys, lower);
}

std::optional<std::uint32_t> key(std::string_view name) {
  const std::string lower = lowered(name);
  if (auto sym = find(kX11NamedKeys, lower)) return sym;
  if (auto number = function_key(lower)) return kKeysymF1 + *number - 1;
  return std::nullopt;
}

}  // namespace vornalith::bridge::input
