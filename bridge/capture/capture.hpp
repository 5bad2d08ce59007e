// The capture front: how the rest of the bridge obtains the screen's geometry, screenshots, a
// stream of video frames and a stream of desktop audio without knowing which machinery makes them.
//
// One back end serves the whole process, chosen at every call (nothing is cached):
//   the test source flag set        → the synthetic test source, or a replayed recording
//   WAYLAND_DISPLAY present (even "") → the desktop portal with a PipeWire stream; PulseAudio
//   otherwise                       → X11 with MIT-SHM; PulseAudio
// The front adds no errors of its own: every error comes from the chosen back end unchanged.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "bridge/capture/frames.hpp"
#include "bridge/capture/stop.hpp"
#include "bridge/input/channel.hpp"
#include "proto/bridge/records.hpp"

namespace vornalith::capture {

// One block of desktop sound: interleaved 48 kHz stereo 32-bit float samples (left, right) and
// the instant it was read.
struct AudioFrame {
  std::vector<float> samples;
  std::chrono::steady_clock::time_point captured;
};

inline constexpr unsigned kAudioRate = 48'000;
inline constexpr unsigned kAudioChannels = 2;

using AudioSender = bridge::ThreadSender<AudioFrame>;
using AudioReceiver = bridge::ThreadReceiver<AudioFrame>;

// Marks the end of a stream as a capture failure; shown as its text alone.
struct Failed {
  std::string text;
  const std::string& what() const { return text; }
};

// The process-wide test source flag: set once by the bridge's entry from --test-source, before
// any capture starts, and only read afterwards.
void set_test_source(bool on);
bool test_source();

// Whether the Wayland back ends serve this call: WAYLAND_DISPLAY is present, whatever its value.
bool on_wayland();

// The current geometry, without starting anything (on Wayland: the remembered screen).
Result<bridge::Screen> screen();
// Like screen(), except on Wayland, where it obtains the live portal session, starting one when
// none is open (which may show the desktop's sharing dialog), and returns its geometry.
Result<bridge::Screen> share();

// The capture failure report of a video capture thread: a diagnostics failure in area "capture",
// "capture: " and the joined error on standard error, and the same text failing the mailbox.
void report_video_failure(const Error& error, FrameSender& sender);
// The same for audio: "Audio failed." and "audio: " with the error's text; no mailbox.
void report_audio_failure(const Error& error);

namespace linux {

// A PNG of the live desktop, width × height, of the region when one is given (already clipped).
Result<std::vector<std::uint8_t>> screenshot(std::uint32_t width, std::uint32_t height,
                                             const std::optional<bridge::Region>& region);
// Continuous capture into `sender` at no more than `fps` frames per second (0: no limit of its
// own). A start that fails releases the sender, so the mailbox reads as closed.
Result<Stop> video(std::uint32_t fps, FrameSender sender);

}  // namespace linux

}  // namespace vornalith::capture
