// Standard Base64 text (RFC 4648 section 4: "+" and "/", padded with "="), as the wire carries
// pictures and keys.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vornalith {

std::string base64_encode(std::span<const std::uint8_t> bytes);

// Decodes canonical text only: a length that is a multiple of four, padding only at the end, and
// zero bits after the last byte's. A failure is the text naming the fault ("Invalid symbol 45,
// offset 3.", "Invalid padding", "Invalid input length", "Invalid last symbol 66, offset 87.").
std::variant<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text);

}  // namespace vornalith
