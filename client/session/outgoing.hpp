// The outbound side of a session's control channel: messages the session pushes on its own
// (clipboard changes, cursor updates, error replies to requests it cannot read) go through a
// bounded queue to the channel's writer task. Cursor updates bypass the queue: only the latest one
// not yet written is kept and written.
//
// `send` never waits, so a controller that stops reading cannot stall its session: the queue fills
// and the next send fails instead. Dropping the `Outgoing` aborts its writer.
//
// Thread-safety: `send` is called by the session task only; the writer is its own task and shares
// the queue and the cursor slot (behind a lock held only to swap it).
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/any_io_executor.hpp>

#include "base/error.hpp"
#include "peer/session.hpp"
#include "proto/control.hpp"
#include "rt/notify.hpp"
#include "rt/queue.hpp"
#include "rt/task_set.hpp"

namespace vornalith::client::session {

// Control messages waiting for the writer.
inline constexpr std::size_t kControlQueue = 1024;
// The longest control message: one data-channel message.
inline constexpr std::size_t kMaxControlMessage = 262'144;

// The latest unwritten cursor update; the hidden value is a `Cursor` without a pointer.
struct CursorSlot {
  std::mutex mutex;
  std::optional<control::Cursor> pending;
};

class Outgoing {
 public:
  // Starts the writer for `channel`.
  Outgoing(const boost::asio::any_io_executor& executor, peer::Session session,
           rtc::ChannelId channel);
  Outgoing(const Outgoing&) = delete;
  Outgoing& operator=(const Outgoing&) = delete;

  rtc::ChannelId channel() const { return channel_; }

  // Queues `message` for the writer. Errors: "the controller stopped reading its control
  // channel" (queue full), "the control channel closed" (writer ended), "a <n>-byte control
  // message exceeds the data channel's 256 KiB". A too large clipboard is skipped with a warning.
  [[nodiscard]] std::optional<Error> send(Control message);

 private:
  rtc::ChannelId channel_;
  rt::Sender<std::string> queue_;
  std::shared_ptr<CursorSlot> cursor_;
  rt::Notify wake_;
  std::optional<rt::Task<void>> writer_;
};

// Answers a control text that did not read as one `Control` value: when it still names a request
// id, the error reply "this desktop does not understand the request: <error>" is queued on
// `outgoing`; otherwise a warning is logged.
[[nodiscard]] std::optional<Error> unreadable(Outgoing& outgoing, std::string_view text,
                                              std::string_view error);

}  // namespace vornalith::client::session
