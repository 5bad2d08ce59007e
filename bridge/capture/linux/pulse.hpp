// Desktop audio: the monitor of the default PulseAudio sink (what is being played), recorded with
// the simple API in fragments of 10 ms and offered to the caller's bounded channel without
// blocking; sound the channel has no room for is joined to the next block (see AudioBacklog).
#pragma once

#include "bridge/capture/capture.hpp"

namespace vornalith::capture::linux::pulse {

// 480 stereo sample frames: 10 ms at 48 kHz.
inline constexpr std::size_t kBlockValues = 960;
inline constexpr std::size_t kBlockBytes = kBlockValues * sizeof(float);

// Opens the monitor and starts the capture thread; fails with "open the audio monitor: {}".
Result<Stop> audio(AudioSender sender);

}  // namespace vornalith::capture::linux::pulse
