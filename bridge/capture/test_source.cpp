#include "bridge/capture/test_source.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <numbers>

#include "bridge/capture/png_codec.hpp"
#include "bridge/capture/recording.hpp"
#include "bridge/capture/screenshot.hpp"

namespace vornalith::capture::test {

namespace {

constexpr const char* kPageVar = "VORNALITH_TEST_PAGE";
constexpr const char* kMotionVar = "VORNALITH_TEST_MOTION";
constexpr std::int32_t kPointerHalf = 5;
constexpr double kMotionShift = 120.0;  // luma steps per second during the motion phase
constexpr double kSquareSpeed = 200.0;  // pixels per second

struct PointerState {
  std::mutex mutex;
  std::optional<Pointer> pointer;
};

PointerState& pointer_state() {
  static PointerState state;
  return state;
}

struct PageCache {
  std::mutex mutex;
  bool loaded = false;
  std::shared_ptr<Page> page;
};

PageCache& page_cache() {
  static PageCache cache;
  return cache;
}

std::uint8_t test_clamp_byte(double v) {
  return static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0));
}

std::uint32_t test_clamp_u32(double v) {
  if (!(v >= 0.0)) return 0;
  if (v >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

std::int32_t test_saturate_i32(double v) {
  if (std::isnan(v)) return 0;
  v = std::trunc(v);
  if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
    return std::numeric_limits<std::int32_t>::min();
  }
  if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    return std::numeric_limits<std::int32_t>::max();
  }
  return static_cast<std::int32_t>(v);
}

// The test screen's width: the recording's when one is configured.
Result<std::uint32_t> test_screen_width() {
  auto rec = recording::get();
  if (!rec) return rec.error();
  return rec.value() ? std::max<std::uint32_t>(rec.value()->width, 1) : kWidth;
}

}  // namespace

void set_pointer(Pointer p) {
  auto& s = pointer_state();
  std::lock_guard lock(s.mutex);
  s.pointer = p;
}

std::optional<Pointer> pointer() {
  auto& s = pointer_state();
  std::lock_guard lock(s.mutex);
  return s.pointer;
}

void clear_pointer() {
  auto& s = pointer_state();
  std::lock_guard lock(s.mutex);
  s.pointer.reset();
}

Page::Page(std::vector<std::uint8_t> rgb, std::uint32_t width, std::uint32_t height)
    : pixels_(std::move(rgb)), width_(width), height_(height) {
  view_.shown = static_cast<std::int32_t>(std::min<std::uint32_t>(height, kPageChunkRows));
}

Page::Locked Page::view() {
  std::unique_lock lock(mutex_);
  if (view_.grown_at && std::chrono::steady_clock::now() - *view_.grown_at >= kPageGrowDelay) {
    view_.shown = static_cast<std::int32_t>(
        std::min<std::int64_t>(height_, static_cast<std::int64_t>(view_.shown) + kPageChunkRows));
    view_.grown_at.reset();
  }
  return Locked{std::move(lock), view_};
}

Result<std::shared_ptr<Page>> page() {
  auto& cache = page_cache();
  std::lock_guard lock(cache.mutex);
  if (cache.loaded) return cache.page;
  const char* path = std::getenv(kPageVar);
  if (!path) {
    cache.loaded = true;
    return cache.page;
  }
  auto image = read_png_file(path);
  if (!image) return image.error();
  const PngImage& img = image.value();
  if (!img.colour || img.channels < 3) return Error("the test page must be in colour");
  if (img.width > kWidth || img.height < static_cast<std::uint32_t>(kViewRows)) {
    return Error("the test page must fit the screen's width and fill its view");
  }
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(img.width) * img.height * 3);
  const std::size_t n = static_cast<std::size_t>(img.width) * img.height;
  for (std::size_t i = 0; i < n; ++i) {
    std::memcpy(&rgb[i * 3], &img.pixels[i * img.channels], 3);
  }
  cache.page = std::make_shared<Page>(std::move(rgb), img.width, img.height);
  cache.loaded = true;
  return cache.page;
}

namespace detail {
void forget_page() {
  auto& cache = page_cache();
  std::lock_guard lock(cache.mutex);
  cache.loaded = false;
  cache.page = nullptr;
}
}  // namespace detail

std::optional<Error> scroll(std::int32_t lines) {
  auto p = page();
  if (!p) return p.error();
  if (!p.value()) return std::nullopt;
  auto at = pointer();
  if (!at) return std::nullopt;
  auto screen_width = test_screen_width();
  std::int64_t width = screen_width ? screen_width.value() : kWidth;
  Page& pg = *p.value();
  std::int64_t left = (width - static_cast<std::int64_t>(pg.width())) / 2;
  if (at->y < kViewTop || at->y >= kViewTop + kViewRows || at->x < left ||
      at->x >= left + static_cast<std::int64_t>(pg.width())) {
    return std::nullopt;
  }
  auto locked = pg.view();
  View& v = locked.view;
  std::int64_t target = static_cast<std::int64_t>(v.offset) + std::int64_t{kRowsPerLine} * lines;
  v.offset = static_cast<std::int32_t>(
      std::clamp<std::int64_t>(target, 0, std::max<std::int64_t>(v.shown - kViewRows, 0)));
  if (v.offset + kViewRows == v.shown && v.shown < static_cast<std::int64_t>(pg.height()) &&
      !v.grown_at) {
    v.grown_at = std::chrono::steady_clock::now();
  }
  return std::nullopt;
}

Result<Picture> background(std::uint32_t width, std::uint32_t height) {
  auto pic = new_picture(AV_PIX_FMT_NV12, static_cast<int>(width), static_cast<int>(height));
  if (!pic) return pic.error();
  AVFrame& f = *pic.value();
  const std::uint64_t sum = std::uint64_t{width} + height;
  for (std::uint32_t y = 0; y < height; ++y) {
    std::uint8_t* row = f.data[0] + y * f.linesize[0];
    for (std::uint32_t x = 0; x < width; ++x) {
      row[x] = static_cast<std::uint8_t>(16 + 160 * (std::uint64_t{x} + y) / sum);
    }
  }
  for (std::uint32_t cy = 0; cy < height / 2; ++cy) {
    std::uint8_t* row = f.data[1] + cy * f.linesize[1];
    double v = 128.0 + 100.0 * (2.0 * cy / height - 0.5);
    for (std::uint32_t cx = 0; cx < width / 2; ++cx) {
      row[2 * cx] = test_clamp_byte(128.0 + 100.0 * (2.0 * cx / width - 0.5));
      row[2 * cx + 1] = test_clamp_byte(v);
    }
  }
  return pic;
}

void draw(AVFrame& frame, bool motion, double t) {
  const auto w = static_cast<std::uint32_t>(frame.width);
  const auto h = static_cast<std::uint32_t>(frame.height);
  const std::uint32_t side = h / 4;
  const std::uint32_t top = h / 3;
  const std::uint32_t left = test_clamp_u32(std::floor(kSquareSpeed * t)) % std::max(w, 1u);
  const std::uint32_t bottom = std::min(h, top + side);
  const std::uint32_t right = std::min(w, left + side);
  for (std::uint32_t y = top; y < bottom; ++y) {
    std::memset(frame.data[0] + y * frame.linesize[0] + left, 235, right - left);
  }
  if (motion && t < std::chrono::duration<double>(kMotionTime).count()) {
    const auto shift = static_cast<std::uint32_t>(std::floor(kMotionShift * t));
    for (std::uint32_t y = 0; y < h; ++y) {
      std::uint8_t* row = frame.data[0] + y * frame.linesize[0];
      for (std::uint32_t x = 0; x < w; ++x)
        row[x] = static_cast<std::uint8_t>((row[x] + shift) % 210 + 16);
    }
  }
}

Result<Stop> video(std::uint32_t fps, FrameSender sender) {
  auto rec = recording::get();
  if (!rec) return rec.error();
  if (rec.value()) return recording::play(rec.value(), std::move(sender));
  const bool motion = std::getenv(kMotionVar) != nullptr;
  const std::chrono::nanoseconds interval =
      fps > 0 ? std::chrono::nanoseconds(1'000'000'000 / fps) : kFastestInterval;
  return spawn_capture([motion, interval, sender = std::move(sender)](Running running) mutable {
    auto still = background(kWidth, kHeight);
    if (!still) {
      report_video_failure(still.error(), sender);
      return;
    }
    PicturePool pool(AV_PIX_FMT_NV12, kWidth, kHeight);
    const auto start = std::chrono::steady_clock::now();
    while (running.running()) {
      auto copy = copy_picture(*still.value(), pool);
      if (!copy) {
        report_video_failure(copy.error(), sender);
        return;
      }
      const double t =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      draw(*copy.value(), motion, t);
      sender.try_send(
          VideoFrame{std::chrono::steady_clock::now(), std::move(copy).value(), 1.0f, false});
      if (!running.sleep_for(interval)) return;
    }
  });
}

Result<Stop> audio(AudioSender sender) {
  return spawn_capture([sender = std::move(sender)](Running running) mutable {
    const auto start = std::chrono::steady_clock::now();
    std::uint64_t n = 0;
    while (running.running()) {
      const double elapsed =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      const auto due = static_cast<std::uint64_t>(std::floor(elapsed * kAudioRate));
      AudioFrame block;
      block.samples.reserve(due > n ? 2 * (due - n) : 0);
      for (; n < due; ++n) {
        const float s = static_cast<float>(
            std::sin(2.0 * std::numbers::pi * kToneHz * static_cast<double>(n) / kAudioRate) *
            kToneAmplitude);
        block.samples.push_back(s);
        block.samples.push_back(s);
      }
      block.captured = std::chrono::steady_clock::now();
      sender.try_send(block);
      if (!running.sleep_for(kAudioTick)) return;
    }
  });
}

Result<std::vector<std::uint8_t>> screenshot(std::uint32_t width, std::uint32_t height,
                                             const std::optional<bridge::Region>& region,
                                             bool whole) {
  auto geometry = crop(width, height, region);
  if (!geometry) return geometry.error();
  const Crop& c = geometry.value();
  const double big_w = c.full_width;
  const double big_h = c.full_height;
  auto screen_width = test_screen_width();
  if (!screen_width) return screen_width.error();
  const double s = big_w / screen_width.value();

  std::optional<Pointer> shown_pointer;
  if (whole) {
    if (auto p = pointer()) {
      shown_pointer = Pointer{test_saturate_i32(p->x * s), test_saturate_i32(p->y * s)};
    }
  }
  auto pg = page();
  if (!pg) return pg.error();
  std::int64_t page_left = 0;
  std::int32_t offset = 0;
  if (pg.value()) {
    page_left = (static_cast<std::int64_t>(screen_width.value()) - pg.value()->width()) / 2;
    offset = pg.value()->view().view.offset;
  }

  const std::uint32_t side = c.full_height / 4;
  const std::uint32_t top3 = c.full_height / 3;
  const std::uint64_t sum = std::uint64_t{c.full_width} + c.full_height;
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3);
  for (std::uint32_t row = 0; row < height; ++row) {
    const std::uint64_t y = std::uint64_t{c.top} + row;
    const std::uint32_t sy = test_clamp_u32(std::trunc(static_cast<double>(y) / s));
    const double vp =
        test_clamp_byte(128.0 + 100.0 * (static_cast<double>(y) / big_h - 0.5)) - 128.0;
    std::uint8_t* out = rgb.data() + static_cast<std::size_t>(row) * width * 3;
    for (std::uint32_t col = 0; col < width; ++col, out += 3) {
      const std::uint64_t x = std::uint64_t{c.left} + col;
      const std::uint32_t sx = test_clamp_u32(std::trunc(static_cast<double>(x) / s));
      const Page* p = pg.value().get();
      if (p && static_cast<std::int64_t>(sx) >= page_left &&
          static_cast<std::int64_t>(sx) < page_left + p->width() && sy >= kViewTop &&
          sy < static_cast<std::uint32_t>(kViewTop + kViewRows)) {
        const std::size_t px = static_cast<std::size_t>(sx - page_left);
        const std::size_t py = static_cast<std::size_t>(sy - kViewTop + offset);
        std::memcpy(out, &p->pixels()[(py * p->width() + px) * 3], 3);
      } else {
        const double luma = (x < side && y >= top3 && y < std::uint64_t{top3} + side)
                                ? 235.0
                                : static_cast<double>(16 + 160 * (x + y) / sum);
        const double up =
            test_clamp_byte(128.0 + 100.0 * (static_cast<double>(x) / big_w - 0.5)) - 128.0;
        out[0] = test_clamp_byte(luma + 1.4 * vp);
        out[1] = test_clamp_byte(luma - 0.34 * up - 0.71 * vp);
        out[2] = test_clamp_byte(luma + 1.77 * up);
      }
      if (shown_pointer) {
        const std::int64_t dx = static_cast<std::int64_t>(x) - shown_pointer->x;
        const std::int64_t dy = static_cast<std::int64_t>(y) - shown_pointer->y;
        if (dx >= -kPointerHalf && dx <= kPointerHalf && dy >= -kPointerHalf &&
            dy <= kPointerHalf) {
          out[0] = out[1] = out[2] = 255;
        }
      }
    }
  }
  return encode_png(rgb.data(), width, height, static_cast<std::size_t>(width) * 3);
}

}  // namespace vornalith::capture::test
