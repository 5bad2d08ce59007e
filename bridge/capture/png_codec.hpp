// PNG writing and reading for screenshots and the test page, on libpng.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "base/error.hpp"

namespace vornalith::capture {

// Screenshots are mostly flat areas, text and gentle gradients. Measured on such content at 1080p
// (bench/capture_bench, BM_PngSettings): zlib level 1 without row filters encodes about four times
// faster than libpng's defaults (level 6, all filters tried per row) for files about half again as
// large, and it is as fast as level 1 with the Sub filter while coming out slightly smaller.
inline constexpr int kPngLevel = 1;

inline constexpr int kPngFilters = 0x08;  // PNG_FILTER_NONE

// An 8-bit RGB PNG of width × height from rows of `stride` bytes (at least width × 3).
Result<std::vector<std::uint8_t>> encode_png(const std::uint8_t* rgb, std::uint32_t width,
                                             std::uint32_t height, std::size_t stride);
// The same with another zlib level and set of libpng filter flags (for the benchmark that keeps
// the choice above honest).
Result<std::vector<std::uint8_t>> encode_png_with(const std::uint8_t* rgb, std::uint32_t width,
                                                  std::uint32_t height, std::size_t stride,
                                                  int level, int filters);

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
