// PNG writing and reading for screenshots and the test page, on libpng.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "client-log/error.hpp"

namespace vornalith::capture {

// Screenshots are mostly flat areas, text and gradients. Measured on desktop content at 1080p
// (bench/capture.cmake): zlib level 1 with the Sub filter alone encodes several times faster than
// the defaults (level 6, adaptive filtering) for files about a quarter larger, and Sub keeps
// gradients small where no filter at all doubles the size.
inline constexpr int kPngLevel = 1;

// An 8-bit RGB PNG of width × height from rows of `stride` bytes (at least width × 3).
Result<std::vector<std::uint8_t>> encode_png(const std::uint8_t* rgb, std::uint32_t width,
                                             std::uint32_t height, std::size_t stride);

struct PngImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // 3 (RGB) or 4 (RGBA) after palettes are expanded; 1 or 2 for grey images.
  unsigned channels = 0;
  bool colour = false;
  // Rows of width × channels bytes, 8 bits per sample (16-bit samples are stripped).
  std::vector<std::uint8_t> pixels;
};

Result<PngImage> decode_png(std::span<const std::uint8_t> bytes);
Result<PngImage> read_png_file(const std::filesystem::path& path);

struct PngSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
// Reads the header only.
Result<PngSize> png_size(std::span<const std::uint8_t> bytes);

}  // namespace vornalith::capture
