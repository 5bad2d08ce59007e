// Recording the media a session receives into a Matroska file, without decoding: the desktop's
// encoded video (H.264, H.265 or AV1) and Opus audio are muxed as they arrive.
//
// A `Recording` is one recording thread fed through a bounded queue. The session's pump offers
// every received media packet with `offer`, which never waits: a full queue drops the packet and
// marks the loss, after which the recorder skips video until the next keyframe and the pump asks
// the desktop for one (`needs_keyframe`). The file is opened at the first usable keyframe (one
// that carries its parameter sets, once the video size is known from the desktop's status);
// audio before that is dropped.
//
// Thread-safety: `Recording::offer` and the flags may be used from any thread; a `Recorder` is
// used by one thread at a time (the recording thread while it runs). `stop` and `finish` block.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.hpp"

namespace vornalith::kest {

inline constexpr std::size_t kRecordingQueueCapacity = 256;
inline constexpr std::uint32_t kVideoClockRate = 90'000;
inline constexpr std::uint32_t kAudioClockRate = 48'000;

// The codec of a received media packet, as the WebRTC stack names it.
enum class MediaCodec : std::uint8_t { kOpus, kH264, kH265, kAv1, kOther };

// "H264", "H265", "Av1", "Opus" or "Other".
std::string_view stack_name(MediaCodec codec);
// "h264", "h265" or "av1" for the video codecs.
std::string_view lower_name(MediaCodec codec);
bool is_video(MediaCodec codec);

// One received media packet.
struct MediaPacket {
  MediaCodec codec = MediaCodec::kOther;
  // Media time: `ticks` of 1/`frequency` seconds.
  std::uint64_t ticks = 0;
  std::uint32_t frequency = 0;
  std::chrono::steady_clock::time_point arrival;
  // The stack saw no gap between this packet and the previous one of its stream.
  bool contiguous = true;
  std::string mid;
  // H.264 and H.265 as an Annex-B byte stream, AV1 as OBUs, Opus frames.
  std::vector<std::uint8_t> payload;
};

struct VideoSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Whether the payload starts a picture that decodes on its own (IDR, CRA or BLA; an AV1 sequence
// header).
bool is_keyframe(std::span<const std::uint8_t> payload, MediaCodec codec);

class Recorder {
 public:
  // Touches no file yet.
  explicit Recorder(std::string path);
  Recorder(Recorder&&) noexcept;
  Recorder& operator=(Recorder&&) noexcept;
  // Closes an output that was not finished, without its trailer.
  ~Recorder();

  const std::string& path() const { return path_; }
  // None until the output is opened by the first video keyframe.
  std::optional<MediaCodec> video_codec() const { return video_codec_; }
  bool is_open() const;
  bool waiting() const { return waiting_; }
  void set_waiting() { waiting_ = true; }
  const std::optional<std::string>& error() const { return error_; }
  void set_error(std::string text) {
    if (!error_) error_ = std::move(text);
  }

  // Writes one packet; `size` is the desktop's latest video size, if known.
  [[nodiscard]] std::optional<Error> write(const MediaPacket& packet,
                                           std::optional<VideoSize> size);
  // Writes the trailer if the output was opened; the recorded seconds, or the recording's error.
  Result<double> finish();

 private:
  struct Track;
  struct Output;

  [[nodiscard]] std::optional<Error> open(const MediaPacket& packet, VideoSize size,
                                          std::vector<std::uint8_t> extradata);
  [[nodiscard]] std::optional<Error> write_on(Track& track, std::uint32_t clock_rate,
                                              const MediaPacket& packet, bool video);

  std::string path_;
  std::optional<std::string> error_;
  std::chrono::steady_clock::time_point opened_at_;
  std::unique_ptr<Output> output_;
  double seconds_ = 0;
  bool waiting_ = false;
  std::optional<MediaCodec> video_codec_;
};

// One running recording: its thread and the queue that feeds it.
class Recording {
 public:
  // Starts the recording thread; stops the process with "failed to spawn thread" if it cannot.
  explicit Recording(Recorder recorder);
  Recording(Recording&&) noexcept;
  Recording& operator=(Recording&&) noexcept;
  // Without stop(): the thread ends once its queue is closed, and its file is left unfinished.
  ~Recording();

  // Never waits. False, setting `dropped`, when the queue is full or the thread is gone.
  bool offer(MediaPacket packet, std::optional<VideoSize> size);
  // Set by the thread while it wants a keyframe; read by the pump.
  bool needs_keyframe() const;

  // Closes the queue, waits for the thread to drain it and returns its recorder. Blocking.
  Recorder stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace vornalith::kest
