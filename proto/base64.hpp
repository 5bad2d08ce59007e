// Standard Base64 text (RFC 4648 section 4: "+" and "/", padded with "="), as the wire carries
// pictures and keys.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace vornalith {

std::string base64_encode(std::span<const std::uint8_t> bytes);

}  // namespace vornalith
