// Screenshots: a PNG of the whole screen at a chosen size, or of a region given in screen
// coordinates, with a record of exactly what was captured and when. observe() refuses a picture
// taken while the screen's geometry changed.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "bridge/capture/capture.hpp"

namespace vornalith::capture {

// The most output pixels a screenshot may have (32 Mi: an RGB buffer of 96 MiB).
inline constexpr std::uint64_t kMaxScreenshotPixels = 33'554'432;
// The most pixels of the scaled whole screen a region capture may go through before cropping.
inline constexpr std::uint64_t kMaxScaledPixels = std::uint64_t{16384} * 16384;

// Where the output rectangle lies in the whole screen scaled to the capture's scale.
struct Crop {
  std::uint32_t full_width = 0;
  std::uint32_t full_height = 0;
  std::uint32_t left = 0;
  std::uint32_t top = 0;
  friend bool operator==(const Crop&, const Crop&) = default;
};

struct OutputSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Without a region the whole picture is scaled to exactly the output size. With one (already
// clipped), the screen is scaled by output width / region width and the output rectangle starts
// at the region's scaled corner; reads the screen's geometry.
Result<Crop> crop(std::uint32_t width, std::uint32_t height,
                  const std::optional<bridge::Region>& region);
// Scales and crops a captured picture into an RGB PNG of width × height.
Result<std::vector<std::uint8_t>> png(const AVFrame& frame, std::uint32_t width,
                                      std::uint32_t height,
                                      const std::optional<bridge::Region>& region);
// One screenshot: the record (frame number copied in) and the PNG.
Result<std::pair<bridge::Capture, std::vector<std::uint8_t>>> observe(
    std::uint64_t frame, std::optional<OutputSize> size, std::optional<bridge::Region> region,
    bool whole);

}  // namespace vornalith::capture
