#include "bridge/capture/capture.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "bridge/capture/linux/wayland.hpp"
#include "bridge/capture/linux/x11.hpp"
#include "bridge/capture/recording.hpp"
#include "bridge/capture/screenshot.hpp"
#include "bridge/capture/test_source.hpp"
#include "client-log/diagnostics.hpp"

namespace vornalith::capture {

namespace {
std::atomic<bool> g_test_source{false};

Result<bridge::Screen> front_test_screen() {
  auto rec = recording::get();
  if (!rec) return rec.error();
  if (rec.value()) {
    const auto& r = *rec.value();
    return bridge::Screen{1, r.width, r.height, r.width, r.height};
  }
  return bridge::Screen{1, test::kWidth, test::kHeight, test::kWidth, test::kHeight};
}
}  // namespace

void set_test_source(bool on) {
  g_test_source.store(on, std::memory_order_release);
}
bool test_source() {
  return g_test_source.load(std::memory_order_acquire);
}

bool on_wayland() {
  return std::getenv("WAYLAND_DISPLAY") != nullptr;
}

Result<bridge::Screen> screen() {
  if (test_source()) return front_test_screen();
  if (on_wayland()) return linux::wayland::screen();
  return linux::x11::screen();
}

Result<bridge::Screen> share() {
  if (test_source()) return front_test_screen();
  if (on_wayland()) return linux::wayland::share();
  return linux::x11::screen();
}

void report_video_failure(const Error& error, FrameSender& sender) {
  diagnostics::failure("capture", "Capture failed.", error);
  std::string text = error.joined();
  std::fprintf(stderr, "capture: %s\n", text.c_str());
  sender.fail(std::move(text));
}

void report_audio_failure(const Error& error) {
  diagnostics::failure("capture", "Audio failed.", error);
  std::fprintf(stderr, "audio: %s\n", error.what().c_str());
}

namespace linux {

Result<std::vector<std::uint8_t>> screenshot(std::uint32_t width, std::uint32_t height,
                                             const std::optional<bridge::Region>& region) {
  auto frame = on_wayland() ? wayland::grab() : x11::grab();
  if (!frame) return frame.error();
  return png(*frame.value(), width, height, region);
}

Result<Stop> video(std::uint32_t fps, FrameSender sender) {
  if (on_wayland()) return wayland::video(fps, std::move(sender));
  return x11::video(fps, std::move(sender));
}

}  // namespace linux

}  // namespace vornalith::capture
