#include "proto/base64.hpp"

#include <array>
#include <string_view>

namespace vornalith {

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int, 256> values() {
  std::array<int, 256> value{};
  for (int& v : value)
    v = -1;
  for (int i = 0; i < 64; ++i)
    value[static_cast<unsigned char>(kAlphabet[i])] = i;
  return value;
}

constexpr std::array<int, 256> kValues = values();

std::string invalid_symbol(std::string_view text, std::size_t offset, bool last) {
  return std::string(last ? "Invalid last symbol " : "Invalid symbol ") +
         std::to_string(static_cast<unsigned char>(text[offset])) + ", offset " +
         std::to_string(offset) + ".";
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    const std::uint32_t v = bytes[i] << 16 | (rest == 2 ? bytes[i + 1] << 8 : 0);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::variant<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text) {
  // Symbols come before the length test, so that a stray symbol is named wherever it stands.
  std::size_t symbols = text.size();
  while (symbols > 0 && text[symbols - 1] == '=')
    --symbols;
  for (std::size_t i = 0; i < symbols; ++i) {
    if (text[i] == '=') return std::string("Invalid padding");
    if (kValues[static_cast<unsigned char>(text[i])] < 0) return invalid_symbol(text, i, false);
  }
  const std::size_t padding = text.size() - symbols;
  if (text.size() % 4 != 0 || padding > 2 || symbols % 4 == 1) {
    return std::string(padding > 0 && text.size() % 4 == 0 ? "Invalid padding"
                                                           : "Invalid input length");
  }
  if (padding != (4 - symbols % 4) % 4) return std::string("Invalid padding");

  std::vector<std::uint8_t> out;
  out.reserve(symbols * 3 / 4);
  std::uint32_t bits = 0;
  int held = 0;
  for (std::size_t i = 0; i < symbols; ++i) {
    bits = bits << 6 | static_cast<std::uint32_t>(kValues[static_cast<unsigned char>(text[i])]);
    held += 6;
    if (held >= 8) {
      held -= 8;
      out.push_back(static_cast<std::uint8_t>(bits >> held));
      bits &= (1u << held) - 1;
    }
  }
  // Canonical text leaves no set bit behind its last byte.
  if (bits != 0) return invalid_symbol(text, symbols - 1, true);
  return out;
}

}  // namespace vornalith
