// The synthetic test source: a computed 1280 × 720 screen, a 440 Hz tone and, optionally, a
// scrollable page loaded from a PNG file, so that encoding, streaming, screenshots and input run
// without a display or sound server. A configured recording (recording.hpp) replaces the computed
// video; screenshots stay computed.
//
// Environment: VORNALITH_TEST_PAGE (path of the page PNG), VORNALITH_TEST_MOTION (present:
// the whole picture changes during the first 4 s).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "bridge/capture/capture.hpp"

namespace vornalith::capture::test {

inline constexpr std::uint32_t kWidth = 1280;
inline constexpr std::uint32_t kHeight = 720;
// The page's view: screen rows kViewTop up to kViewTop + kViewRows.
inline constexpr std::int32_t kViewTop = 120;
inline constexpr std::int32_t kViewRows = 480;
// An endless feed: this many more rows appear this long after the reader reaches the bottom.
inline constexpr std::int32_t kPageChunkRows = 2000;
inline constexpr std::chrono::milliseconds kPageGrowDelay{600};
inline constexpr std::int32_t kRowsPerLine = 40;
inline constexpr double kToneHz = 440.0;
inline constexpr float kToneAmplitude = 0.1f;
inline constexpr std::chrono::seconds kMotionTime{4};
// Frame interval when the stream asks for no limit.
inline constexpr std::chrono::nanoseconds kFastestInterval{1'000'000'000 / 120};
inline constexpr std::chrono::milliseconds kAudioTick{10};

struct Pointer {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const Pointer&, const Pointer&) = default;
};

// The pointer position that input injection on the test source stores; unset at start.
void set_pointer(Pointer p);
std::optional<Pointer> pointer();
void clear_pointer();

struct View {
  // First page row shown.
  std::int32_t offset = 0;
  // How many rows exist so far.
  std::int32_t shown = 0;
  // When the reader reached the bottom, while more rows are to come.
  std::optional<std::chrono::steady_clock::time_point> grown_at;
};

class Page {
 public:
  Page(std::vector<std::uint8_t> rgb, std::uint32_t width, std::uint32_t height);

  // RGB, 3 bytes a pixel, rows top to bottom. Immutable.
  const std::vector<std::uint8_t>& pixels() const { return pixels_; }
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }

  // The view under its lock, with pending growth applied.
  struct Locked {
    std::unique_lock<std::mutex> lock;
    View& view;
  };
  Locked view();

 private:
  std::vector<std::uint8_t> pixels_;
  std::uint32_t width_;
  std::uint32_t height_;
  std::mutex mutex_;
  View view_;
};

// The page, loaded at most once per process; null without VORNALITH_TEST_PAGE. Load failures
// are not remembered: the next call tries again.
Result<std::shared_ptr<Page>> page();
// Scrolls the page by `lines` (positive: down) when the pointer is over its view.
std::optional<Error> scroll(std::int32_t lines);

// The still part of every synthetic frame: an NV12 gradient.
Result<Picture> background(std::uint32_t width, std::uint32_t height);
// Draws the moving square (and, with `motion` during the first 4 s, shifts every luma value)
// into the luma plane of `frame`, for `t` seconds since the video started.
void draw(AVFrame& frame, bool motion, double t);

// Synthetic video (or the replayed recording) into `sender`, about `fps` frames a second (0: 120).
Result<Stop> video(std::uint32_t fps, FrameSender sender);
// The tone, in blocks of about 10 ms, offered to `sender` without blocking.
Result<Stop> audio(AudioSender sender);
// A PNG of the computed screen: the output rectangle of the screen scaled per capture::crop;
// the pointer is drawn only into whole-screen pictures.
Result<std::vector<std::uint8_t>> screenshot(std::uint32_t width, std::uint32_t height,
                                             const std::optional<bridge::Region>& region,
                                             bool whole);

namespace detail {
// Tests only: forget the loaded page, so that the next call loads the environment's again.
void forget_page();
}  // namespace detail

}  // namespace vornalith::capture::test
