#include "bridge/capture/screenshot.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>

extern "C" {
#include <libswscale/swscale.h>
}

#include "bridge/capture/png_codec.hpp"
#include "bridge/capture/test_source.hpp"

namespace vornalith::capture {

namespace {

// Nearest integer, halves away from zero, clamped to the unsigned 32-bit range.
std::uint32_t shot_round_u32(double v) {
  if (!(v > 0.0)) return 0;
  double r = std::round(v);
  if (r >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(r);
}

std::uint64_t shot_unix_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// max(scaled, size + offset), saturated: the output rectangle always lies inside the picture.
std::uint32_t shot_max_u32(std::uint32_t scaled, std::uint32_t size, std::uint32_t offset) {
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(std::max<std::uint64_t>(scaled, std::uint64_t{size} + offset),
                              std::numeric_limits<std::uint32_t>::max()));
}

struct SwsDeleter {
  void operator()(SwsContext* c) const { sws_freeContext(c); }
};

}  // namespace

Result<Crop> crop(std::uint32_t width, std::uint32_t height,
                  const std::optional<bridge::Region>& region) {
  if (!region) return Crop{width, height, 0, 0};
  auto scr = screen();
  if (!scr) return scr.error();
  const double s = static_cast<double>(width) / static_cast<double>(region->width);
  Crop c;
  c.left = shot_round_u32(region->x * s);
  c.top = shot_round_u32(region->y * s);
  c.full_width = shot_max_u32(shot_round_u32(scr.value().width * s), width, c.left);
  c.full_height = shot_max_u32(shot_round_u32(scr.value().height * s), height, c.top);
  return c;
}

Result<std::vector<std::uint8_t>> png(const AVFrame& frame, std::uint32_t width,
                                      std::uint32_t height,
                                      const std::optional<bridge::Region>& region) {
  auto geometry = crop(width, height, region);
  if (!geometry) return geometry.error();
  const Crop& c = geometry.value();
  if (std::uint64_t{c.full_width} * c.full_height > kMaxScaledPixels ||
      c.full_width > static_cast<std::uint32_t>(std::numeric_limits<int>::max() / 3) ||
      c.full_height > static_cast<std::uint32_t>(std::numeric_limits<int>::max())) {
    return Error("invalid screenshot dimensions");
  }
  std::unique_ptr<SwsContext, SwsDeleter> scaler(
      sws_getContext(frame.width, frame.height, static_cast<AVPixelFormat>(frame.format),
                     static_cast<int>(c.full_width), static_cast<int>(c.full_height),
                     AV_PIX_FMT_RGB24, SWS_BILINEAR, nullptr, nullptr, nullptr));
  if (!scaler) return Error("cannot scale the screen picture");
  const std::size_t stride = static_cast<std::size_t>(c.full_width) * 3;
  std::vector<std::uint8_t> full(stride * c.full_height);
  std::uint8_t* dst[4] = {full.data(), nullptr, nullptr, nullptr};
  int dst_stride[4] = {static_cast<int>(stride), 0, 0, 0};
  int rows = sws_scale(scaler.get(), frame.data, frame.linesize, 0, frame.height, dst, dst_stride);
  if (rows <= 0) return Error("cannot scale the screen picture");
  if (c.left == 0 && width == c.full_width && c.top == 0) {
    return encode_png(full.data(), width, height, stride);
  }
  return encode_png(
      full.data() + static_cast<std::size_t>(c.top) * stride + static_cast<std::size_t>(c.left) * 3,
      width, height, stride);
}

Result<std::pair<bridge::Capture, std::vector<std::uint8_t>>> observe(
    std::uint64_t frame, std::optional<OutputSize> size, std::optional<bridge::Region> region,
    bool whole) {
  bridge::Capture record;
  record.frame = frame;
  record.started_at = shot_unix_ms();

  auto before = share();
  if (!before) return before.error();
  const bridge::Screen scr = before.value();

  std::uint32_t width = 0, height = 0;
  if (region) {
    const std::int64_t left = std::max<std::int64_t>(region->x, 0);
    const std::int64_t top = std::max<std::int64_t>(region->y, 0);
    const std::int64_t right =
        std::min<std::int64_t>(scr.width, std::int64_t{region->x} + region->width);
    const std::int64_t bottom =
        std::min<std::int64_t>(scr.height, std::int64_t{region->y} + region->height);
    if (right <= left || bottom <= top) {
      return Error("the region is off the screen, which is " + std::to_string(scr.width) + "x" +
                   std::to_string(scr.height));
    }
    region = bridge::Region{static_cast<std::int32_t>(left), static_cast<std::int32_t>(top),
                            static_cast<std::uint32_t>(right - left),
                            static_cast<std::uint32_t>(bottom - top)};
    const double density = static_cast<double>(scr.pixel_width) / std::max<double>(scr.width, 1.0);
    width = shot_round_u32(region->width * density);
    height = shot_round_u32(region->height * density);
  } else if (size) {
    width = size->width;
    height = size->height;
  } else {
    width = scr.width;
    height = scr.height;
  }
  if (width == 0 || height == 0 || std::uint64_t{width} * height > kMaxScreenshotPixels) {
    return Error("invalid screenshot dimensions");
  }

  auto picture = test_source() ? test::screenshot(width, height, region, whole)
                               : linux::screenshot(width, height, region);
  if (!picture) return picture.error();

  auto after = screen();
  if (!after) return after.error();
  if (after.value() != scr) {
    return Error("display geometry changed during capture; take another screenshot");
  }
  auto header = png_size(picture.value());
  if (!header) return header.error();
  if (header.value().width != width || header.value().height != height) {
    return Error("capture returned unexpected dimensions");
  }
  record.screen = scr;
  record.width = width;
  record.height = height;
  record.region = region;
  record.completed_at = shot_unix_ms();
  return std::make_pair(std::move(record), std::move(picture).value());
}

}  // namespace vornalith::capture
