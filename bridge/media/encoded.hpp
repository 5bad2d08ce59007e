// One encoded video access unit, as the encoders hand it to the stream loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

namespace vornalith::bridge::encode {

struct Encoded {
  std::vector<std::uint8_t> bytes;
  // When the picture it encodes was captured.
  std::chrono::steady_clock::time_point captured;
  // 90 kHz units.
  std::int64_t pts = 0;
  bool keyframe = false;
};

}  // namespace vornalith::bridge::encode
