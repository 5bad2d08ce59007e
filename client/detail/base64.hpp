// Standard Base64 (RFC 4648 section 4: "+" and "/", padded with "="); the writer is proto's.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "proto/base64.hpp"

namespace vornalith::client::detail {

using ::vornalith::base64_encode;

// Decodes canonical text only: a length that is a multiple of four, padding only at the end, and
// zero bits after the last byte's. Fails with the decoder's text naming the fault ("Invalid
// symbol 45, offset 3.", "Invalid padding", "Invalid input length", "Invalid last symbol 66,
// offset 87.").
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace vornalith::client::detail
