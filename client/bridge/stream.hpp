// Capture streams of the bridge: what one video or audio stream delivers to the session that asked
// for it, and how it ends.
//
// A `Stream` is owned by one session task. The bridge's event reader feeds it without waiting
// (`Bridge::packet`); a stream whose session does not keep up loses packets, and the next packet
// it accepts asks the bridge for a key frame or a fresh cursor. Dropping a `Stream` stops the
// stream in the bridge.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "proto/bridge/io.hpp"
#include "proto/session_records.hpp"
#include "rt/queue.hpp"
#include "rt/select.hpp"
#include "rt/watch.hpp"

namespace vornalith::bridge {

// Capture streams of all sessions together.
inline constexpr std::size_t kMaxStreams = 64;
// Packets that may wait for one stream's session.
inline constexpr std::size_t kStreamQueue = 16;
// From the "video" or "audio" request to the bridge's "started".
inline constexpr std::chrono::seconds kStreamStartTimeout{10};

// How a stream ended; `capture` when capturing itself failed.
struct Ended {
  std::string message;
  bool capture = false;
};

// A stream that could not start or has ended. A capture failure (`capture`) is not cured by
// another encoder; anything else may be. `restart`: the bridge run ended under the stream, or no
// run was ready to take it; the encoder is not to blame, and the next run can carry the stream.
struct StreamError {
  Error error;
  bool capture = false;
  bool restart = false;
};

StreamError into_error(const Ended& ended);

struct MediaPacket {
  Bytes payload;
  std::chrono::steady_clock::time_point captured;
  // Video: 90 kHz ticks; audio: 48 kHz samples.
  std::uint64_t pts = 0;
  bool keyframe = false;
};

struct CursorPacket {
  std::optional<vornalith::Cursor> cursor;
};

using Packet = std::variant<MediaPacket, CursorPacket>;

// The end watch of a stream: nothing yet, started, or ended.
struct StreamState {
  bool started = false;
  std::optional<Ended> ended;
};

// The service's end of one stream, in the registry of `Bridge::Inner`.
struct Output {
  rt::Sender<Packet> packets;
  rt::WatchSender<StreamState> state;
  bool keyframe_wanted = false;
  bool refresh_wanted = false;
};

class Bridge;

class Stream {
 public:
  Stream(Bridge bridge, std::uint64_t id, rt::Receiver<Packet> packets,
         rt::WatchReceiver<StreamState> state);
  Stream(Stream&&) noexcept = default;
  // Stops the stream held before.
  Stream& operator=(Stream&& other) noexcept;
  ~Stream();

  std::uint64_t id() const { return id_; }
  // The next packet, or how the stream ended. Packets still queued at the end are not delivered.
  boost::asio::awaitable<std::variant<Packet, StreamError>> next();
  // Waits until the bridge has started the stream, or it ended, or the bridge run went away.
  boost::asio::awaitable<std::optional<StreamError>> started();

 private:
  std::shared_ptr<Bridge> bridge_;
  std::uint64_t id_ = 0;
  std::unique_ptr<rt::Receiver<Packet>> packets_;
  std::unique_ptr<rt::WatchReceiver<StreamState>> state_;
  std::unique_ptr<rt::Select<bool, std::optional<Packet>>> select_;
};

}  // namespace vornalith::bridge
