// What a media stream's thread sees of the rest of the bridge: the bridge server's side (its
// command queue for the stream, the stream's flags and the event channel, behind StreamLink) and
// the capture side (the stream's subscription to the shared picture or sound source).
//
// The bridge server implements StreamLink over its per-stream command channel, its stream map and
// its 64-entry event channel; the shared sources implement the two source interfaces over a
// subscription. Each object is used by the one stream thread it was handed to; implementations
// lock what they share with other threads themselves.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "bridge/media/av.hpp"

namespace vornalith::bridge::stream {

using Clock = std::chrono::steady_clock;

// A per-stream command from the bridge server.
struct Keyframe {};
struct Bandwidth {
  std::uint64_t bits_per_second = 0;
};
using Command = std::variant<Keyframe, Bandwidth>;

enum class Poll {
  kCommand,  // one command was taken
  kEmpty,    // nothing queued
  kClosed,   // the server stopped the stream
};

enum class Delivery {
  kQueued,
  kDropped,  // the event channel was full; the packet is gone
  kGone,     // the event channel is closed
};

// Why a stream ended with an error. `capture` marks a failure of the capture source, which the
// "ended" event reports as such.
struct Failure {
  Error error;
  bool capture = false;
};

class StreamLink {
 public:
  virtual ~StreamLink() = default;

  // Takes the next queued command without waiting.
  virtual Poll poll(Command& command) = 0;
  // Reads and clears the stream's refresh flag.
  virtual bool take_refresh() = 0;
  virtual bool congested() = 0;
  // The "started" event, blocking until the channel takes it; false when the channel is closed.
  virtual bool send_started() = 0;
  // A "packet" event, without blocking.
  virtual Delivery send_packet(std::span<const std::uint8_t> bytes, std::uint64_t pts,
                               Clock::time_point captured, bool keyframe) = 0;
  // A "cursor" event with no cursor image, without blocking; true when it was queued.
  virtual bool try_send_cursor() = 0;
  // Reports the stream's end by an error: the failure record, the line on standard error, the
  // removal of the stream's entry and the "ended" event.
  virtual void end(const Failure& failure) = 0;
};

// One captured picture handed to a stream.
struct Picture {
  av::Frame frame;
  Clock::time_point captured;
};

namespace wait {
struct Ready {
  Picture picture;
};
struct Woken {};
struct TimedOut {};
struct Closed {
  std::optional<std::string> error;
};
}  // namespace wait
using Wait = std::variant<wait::Ready, wait::Woken, wait::TimedOut, wait::Closed>;

// The stream's picture subscription (its latest-frame mailbox).
class PictureSource {
 public:
  virtual ~PictureSource() = default;
  // Takes the newest picture, or reports a wake-up, the deadline (none: no limit) or the end.
  virtual Wait wait(std::optional<Clock::time_point> deadline) = 0;
};

// One block of 48 kHz stereo sound, interleaved 32-bit floats.
struct Sound {
  std::vector<float> samples;
  Clock::time_point captured;
};

namespace receive {
struct Block {
  Sound sound;
};
struct SourceError {
  std::string text;
};
struct TimedOut {};
struct Closed {};
}  // namespace receive
using Receive =
    std::variant<receive::Block, receive::SourceError, receive::TimedOut, receive::Closed>;

// The stream's sound subscription (a channel of two blocks).
class SoundSource {
 public:
  virtual ~SoundSource() = default;
  virtual Receive receive(Clock::duration timeout) = 0;
};

// Where a loop reads the time; tests drive it by hand.
class TimeSource {
 public:
  virtual ~TimeSource() = default;
  virtual Clock::time_point now() = 0;
};

// The monotonic clock.
TimeSource& steady_time();

// "the {kind} stream panicked: {what}".
Error panicked(std::string_view kind, std::string_view what);

// Ends the process with "failed to spawn thread".
[[noreturn]] void spawn_failed();

// Starts a detached thread running `body`; the process ends when no thread can be started.
template <class F>
void spawn_detached(F body) {
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error&) {
    spawn_failed();
  }
}

}  // namespace vornalith::bridge::stream
