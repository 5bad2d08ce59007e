// The shared video and audio sources: however many viewers watch, the screen is captured once and
// the sound once. Each stream subscribes under its stream id and gets its own subscription (its
// own latest-frame mailbox, or its own channel of two sound blocks); dropping it unsubscribes.
// A source starts its capture with the first subscriber, restarts it when the subscribers' frame
// rates or the screen's geometry change, stops it with the last one and passes capture failures
// to every subscriber. The video source also tells the service the screen's geometry.
//
// Thread-safety: Sources and its sources may be used from any thread (the request loop
// subscribes); a subscription belongs to its stream thread. Each source's subscriber map has its
// own mutex, held only for map changes and fan-out, never across a blocking send.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include "bridge/capture/audio_backlog.hpp"
#include "bridge/capture/capture.hpp"
#include "bridge/capture/frames.hpp"
#include "bridge/input/channel.hpp"
#include "bridge/media/stream_link.hpp"
#include "proto/bridge/records.hpp"

namespace vornalith::bridge::source {

// How long the idle video source waits between geometry reports, and how often a running one
// checks the geometry.
inline constexpr std::chrono::seconds kGeometryInterval{1};
// How long a source thread waits for the next frame or block before it looks at its subscribers.
inline constexpr std::chrono::milliseconds kSourceWait{100};
// Sound blocks queued per subscriber; more wait in the subscriber's backlog, joined into one
// block (capture::AudioBacklog).
inline constexpr std::size_t kAudioQueue = 2;

// Sends a "display" event with the screen (blocking); a failure is ignored by the caller's sink.
using DisplaySink = std::function<void(const bridge::Screen&)>;

// What an audio subscriber receives: a block, or the text of the source's failure.
using AudioItem = std::variant<capture::AudioFrame, std::string>;

template <class T>
struct Shared {
  std::mutex mutex;
  std::uint64_t next_serial = 0;
  std::condition_variable changed;
  std::map<std::uint64_t, T> subscribers;
};

// Each entry knows which subscription made it, so that a subscription replaced under its id
// removes only its own entry when it goes, never its successor's.
struct VideoEntry {
  std::uint64_t serial = 0;
  // Frames per second the subscriber wants; 0: as fast as the capture delivers.
  std::uint32_t fps = 0;
  capture::FrameSender sender;
};

struct AudioEntry {
  std::uint64_t serial = 0;
  bridge::ThreadSender<AudioItem> sender;
  capture::AudioBacklog backlog;
};

using VideoShared = Shared<VideoEntry>;
using AudioShared = Shared<AudioEntry>;

class VideoSubscription final : public stream::PictureSource {
 public:
  VideoSubscription(capture::FrameReceiver receiver, std::shared_ptr<VideoShared> shared,
                    std::uint64_t id, std::uint64_t serial)
      : receiver_(std::move(receiver)), shared_(std::move(shared)), id_(id), serial_(serial) {}
  ~VideoSubscription() override;

  stream::Wait wait(std::optional<stream::Clock::time_point> deadline) override;
  // The waker the bridge server uses to make the stream look at its commands and flags.
  capture::Waker waker() const { return receiver_.waker(); }

 private:
  capture::FrameReceiver receiver_;
  std::shared_ptr<VideoShared> shared_;
  std::uint64_t id_;
  std::uint64_t serial_;
};

class AudioSubscription final : public stream::SoundSource {
 public:
  AudioSubscription(bridge::ThreadReceiver<AudioItem> receiver, std::shared_ptr<AudioShared> shared,
                    std::uint64_t id, std::uint64_t serial)
      : receiver_(std::move(receiver)), shared_(std::move(shared)), id_(id), serial_(serial) {}
  ~AudioSubscription() override;

  stream::Receive receive(stream::Clock::duration timeout) override;

 private:
  bridge::ThreadReceiver<AudioItem> receiver_;
  std::shared_ptr<AudioShared> shared_;
  std::uint64_t id_;
  std::uint64_t serial_;
};

class VideoSource {
 public:
  explicit VideoSource(std::shared_ptr<VideoShared> shared) : shared_(std::move(shared)) {}
  // Subscribes `stream` (replacing an earlier subscriber under that id) for `fps`.
  std::unique_ptr<VideoSubscription> subscribe(std::uint64_t stream, std::uint32_t fps) const;

 private:
  std::shared_ptr<VideoShared> shared_;
};

class AudioSource {
 public:
  explicit AudioSource(std::shared_ptr<AudioShared> shared) : shared_(std::move(shared)) {}
  std::unique_ptr<AudioSubscription> subscribe(std::uint64_t stream) const;

 private:
  std::shared_ptr<AudioShared> shared_;
};

struct Sources {
  // Starts the two source threads, which run for the life of the process; `display` gets the
  // video source's geometry reports.
  static Sources create(DisplaySink display);

  VideoSource video;
  AudioSource audio;
};

}  // namespace vornalith::bridge::source
