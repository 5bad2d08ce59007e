// The "openh264" encoder: software H.264 through the OpenH264 library that provisioning loaded,
// driven through the library's published C encoder interface in the record layout of its release.
//
// One encoder belongs to one stream thread; several encoders share only the loaded library.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/error.hpp"
#include "bridge/media/av.hpp"
#include "bridge/media/convert.hpp"
#include "bridge/media/openh264_library.hpp"
#include "proto/bridge/records.hpp"

namespace vornalith::bridge::openh264 {

// Layer records in one output record.
inline constexpr int kMaxLayers = 128;
// The library's own frame-rate ceiling stands in for "no limit".
inline constexpr float kUnlimitedFrameRate = 60.0f;
// The target is at least this share (percent) of the ceiling.
inline constexpr std::uint32_t kMinQuality = 10;

// The target bit rate the library is initialised with: max_bitrate × clamp(quality, 10, 100) ÷ 100,
// capped to the signed 32-bit range.
int target_bitrate(std::uint64_t max_bitrate, std::uint32_t quality);
float max_frame_rate(std::uint32_t fps);
// Milliseconds for a 90 kHz presentation time.
long long timestamp_ms(std::int64_t pts);

struct Packet {
  std::vector<std::uint8_t> bytes;
  bool keyframe = false;
};

class Encoder {
 public:
  static Result<Encoder> open(const bridge::VideoSettings& settings, const AVFrame& sample);

  Encoder(Encoder&&) noexcept;
  Encoder& operator=(Encoder&&) noexcept;
  ~Encoder();

  // A new target bit rate for the frames that follow, without a keyframe; false when the library
  // refused it.
  bool set_bitrate(int bitrate);
  // Encodes one frame; no packet when the library skipped it, else exactly one.
  Result<std::vector<Packet>> encode(const AVFrame& frame, std::int64_t pts, bool keyframe);

  struct State;

 private:
  explicit Encoder(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace vornalith::bridge::openh264
