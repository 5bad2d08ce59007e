// Control of the running media streams: the request loop reaches each video or audio stream
// thread through its entry in the shared `Controls` map (stop it, ask for a keyframe or another
// bit rate, flag congestion or a cursor refresh, wake it), and each stream thread reports through
// its `Packets` handle (packets, its end).
//
// Thread-safety: `Controls` is shared by the request loop and every stream thread; each call holds
// its mutex for one lookup or change only, and wakes the stream's waker under it. A `Packets`
// belongs to one stream thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <variant>

#include "base/error.hpp"
#include "bridge/input/channel.hpp"
#include "bridge/server/events.hpp"

namespace vornalith::bridge {

// Room in one stream's command queue; a command that finds it full is lost.
inline constexpr std::size_t kCommandCapacity = 32;
// Streams running at once; one more is refused with "too many media streams".
inline constexpr std::size_t kStreamLimit = 64;

namespace command {
// The encoder is to make its next frame a keyframe.
struct Keyframe {
  friend bool operator==(const Keyframe&, const Keyframe&) = default;
};
struct Bandwidth {
  std::uint64_t bits_per_second = 0;
  friend bool operator==(const Bandwidth&, const Bandwidth&) = default;
};
}  // namespace command

using Command = std::variant<command::Keyframe, command::Bandwidth>;

// Wakes a stream thread that waits for its next frame (the video mailbox's waker); empty for
// audio streams, which never sleep long.
using Wake = std::function<void()>;

// One running stream's entry.
struct Control {
  ThreadSender<Command> commands;
  Wake wake;
  bool refresh = false;
  bool congested = false;
  // Gone with the entry: its stream thread holds a weak reference to learn that it was stopped
  // (also when a new stream took over its id).
  std::shared_ptr<const bool> alive = std::make_shared<const bool>(true);
};

class Controls {
 public:
  // Adds the stream's entry (replacing one under the same id) and returns the receiving end of
  // its command queue and the entry's liveness.
  std::pair<ThreadReceiver<Command>, std::weak_ptr<const bool>> insert(std::uint64_t stream,
                                                                       Wake wake);
  // Removes the entry, which closes its command queue; false when there was none.
  bool remove(std::uint64_t stream);
  std::size_t size() const;
  bool contains(std::uint64_t stream) const;

  // The requests of the loop; each does nothing for a stream without an entry.
  void offer(std::uint64_t stream, Command command);
  void set_congested(std::uint64_t stream, bool congested);
  void set_refresh(std::uint64_t stream);

  // What a stream thread reads; false once its entry is gone.
  bool congested(std::uint64_t stream) const;
  bool take_refresh(std::uint64_t stream);

 private:
  mutable std::mutex mutex_;
  std::map<std::uint64_t, Control> entries_;
};

enum class PacketSend { kSent, kFull, kClosed };

// A stream thread's handle on the event queue.
class Packets {
 public:
  Packets(EventSender events, std::shared_ptr<Controls> controls, std::uint64_t stream,
          std::weak_ptr<const bool> alive)
      : events_(std::move(events)),
        controls_(std::move(controls)),
        stream_(stream),
        alive_(std::move(alive)) {}

  std::uint64_t stream() const { return stream_; }
  // For the stream's own blocking sends ("started", "cursor").
  EventSender& events() { return events_; }

  // Offers one "packet" event without waiting; a full or closed queue drops it. `captured` is the
  // monotonic instant the frame was taken; the event carries it as wall-clock microseconds.
  PacketSend send(Bytes payload, std::uint64_t pts, std::chrono::steady_clock::time_point captured,
                  bool keyframe);

  // Ends the stream because of `error`: a "Capture failed." record, the line "capture: <error>"
  // on standard error, the entry removed and an "ended" event (waiting for room). `capture` says
  // the error is a capture failure rather than, say, an encoder's.
  void end(const Error& error, bool capture);

  bool congested() const { return controls_->congested(stream_); }
  bool take_refresh() { return controls_->take_refresh(stream_); }
  // The stream's entry is gone ("stop", its end, or another stream under its id): its command
  // queue delivers what is left and nothing more.
  bool stopped() const { return alive_.expired(); }

 private:
  EventSender events_;
  std::shared_ptr<Controls> controls_;
  std::uint64_t stream_;
  std::weak_ptr<const bool> alive_;
};

// Makes a stream's entry and its handle: the Packets for the stream thread, and the receiving end
// of its command queue.
std::pair<Packets, ThreadReceiver<Command>> make_stream(const std::shared_ptr<Controls>& controls,
                                                        const EventSender& events,
                                                        std::uint64_t stream, Wake wake);

// "captured_at" for a frame taken at `captured`: now on the wall clock less the frame's age, in
// microseconds since 1970; 0 when that would fall before 1970.
std::uint64_t captured_at(std::chrono::steady_clock::time_point captured,
                          std::chrono::steady_clock::time_point now_steady,
                          std::chrono::system_clock::time_point now_wall);

}  // namespace vornalith::bridge
