// Fragmentation units of the H.264 and H.265 payload formats, which split a NAL unit alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "rtc/types.hpp"

namespace vornalith::rtc::detail {

// A NAL unit too large for one payload as fragmentation units (H.264 FU-A, H.265 FU) of at most
// max_payload bytes (> header.size()), appended to `out`: each is `header` (the FU indicator or
// payload header, then the FU header carrying the unit's type) followed by the next piece of
// `body` (the unit past its own header); the FU header's start bit is set on the first, its end
// bit on the last. Both formats place these bits alike.
void fragment_nal_unit(std::span<const uint8_t> header, std::span<const uint8_t> body,
                       size_t max_payload, std::vector<Bytes>& out);

}  // namespace vornalith::rtc::detail
