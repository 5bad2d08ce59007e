#include "bridge/capture/linux/pulse.hpp"

#include <pulse/error.h>
#include <pulse/simple.h>

#include <cstring>
#include <memory>

namespace vornalith::capture::linux::pulse {

namespace {

struct PulseDeleter {
  void operator()(pa_simple* s) const { pa_simple_free(s); }
};
using PulseStream = std::unique_ptr<pa_simple, PulseDeleter>;

void pulse_loop(PulseStream stream, AudioSender sender, Running running) {
  std::vector<std::uint8_t> buffer(kBlockBytes);
  while (running.running()) {
    int code = 0;
    if (pa_simple_read(stream.get(), buffer.data(), buffer.size(), &code) < 0) {
      report_audio_failure(Error(pa_strerror(code)));
      return;
    }
    AudioFrame block;
    block.samples.resize(kBlockValues);
    std::memcpy(block.samples.data(), buffer.data(), kBlockBytes);
    block.captured = std::chrono::steady_clock::now();
    // A full channel or a gone receiver drops the block; only the Stop ends the capture.
    sender.try_send(block);
  }
}

}  // namespace

Result<Stop> audio(AudioSender sender) {
  pa_sample_spec spec{};
  spec.format = PA_SAMPLE_FLOAT32LE;
  spec.rate = kAudioRate;
  spec.channels = kAudioChannels;
  int code = 0;
  PulseStream stream(pa_simple_new(nullptr, "vornalith", PA_STREAM_RECORD, "@DEFAULT_MONITOR@",
                                   "desktop audio", &spec, nullptr, nullptr, &code));
  if (!stream) return Error(std::string("open the audio monitor: ") + pa_strerror(code));
  return spawn_capture(
      [stream = std::move(stream), sender = std::move(sender)](Running running) mutable {
        pulse_loop(std::move(stream), std::move(sender), std::move(running));
      });
}

}  // namespace vornalith::capture::linux::pulse
