#include "bridge/capture/linux/pulse.hpp"

#include <pulse/error.h>
#include <pulse/simple.h>

#include <cstdint>
#include <cstring>
#include <memory>

#include "bridge/capture/audio_backlog.hpp"

namespace vornalith::capture::linux::pulse {

namespace {

struct PulseDeleter {
  void operator()(pa_simple* s) const { pa_simple_free(s); }
};
using PulseStream = std::unique_ptr<pa_simple, PulseDeleter>;

void pulse_loop(PulseStream stream, AudioSender sender, Running running) {
  std::vector<std::uint8_t> buffer(kBlockBytes);
  AudioBacklog backlog;
  while (running.running()) {
    int code = 0;
    if (pa_simple_read(stream.get(), buffer.data(), buffer.size(), &code) < 0) {
      report_audio_failure(Error(pa_strerror(code)));
      return;
    }
    AudioFrame block;
    block.samples.resize(kBlockValues);
    std::memcpy(block.samples.data(), buffer.data(), kBlockBytes);
    const auto read_at = std::chrono::steady_clock::now();
    block.captured = read_at;
    // A full channel keeps the sound for the next block; a gone receiver drops it. Only the
    // Stop ends the capture.
    backlog.add(std::move(block));
    backlog.offer([&sender](AudioFrame& joined) { return sender.try_send(joined); });
    backlog.report("audio", read_at);
  }
}

}  // namespace

Result<Stop> audio(AudioSender sender) {
  pa_sample_spec spec{};
  spec.format = PA_SAMPLE_FLOAT32LE;
  spec.rate = kAudioRate;
  spec.channels = kAudioChannels;
  // Fragments of one block: with the server's default (about 2 s) the blocks come in bursts of
  // hundreds, which no small channel holds. The simple API asks the server to adjust its
  // latency to them.
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = static_cast<std::uint32_t>(-1);
  attr.prebuf = static_cast<std::uint32_t>(-1);
  attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = static_cast<std::uint32_t>(kBlockBytes);
  int code = 0;
  PulseStream stream(pa_simple_new(nullptr, "vornalith", PA_STREAM_RECORD, "@DEFAULT_MONITOR@",
                                   "desktop audio", &spec, nullptr, &attr, &code));
  if (!stream) return Error(std::string("open the audio monitor: ") + pa_strerror(code));
  return spawn_capture(
      [stream = std::move(stream), sender = std::move(sender)](Running running) mutable {
        pulse_loop(std::move(stream), std::move(sender), std::move(running));
      });
}

}  // namespace vornalith::capture::linux::pulse
