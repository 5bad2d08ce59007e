// A data channel of a Session as an asynchronous byte stream (read, write, flush, shut down).
//
// Outgoing bytes become binary messages of at most kMaxMessageSize written through
// `Session::write`. Incoming bytes come from the session's owner, which receives the channel's
// data as events and pushes each message into the channel's inbound queue with `Incoming::push`;
// the stream reads them from the matching `Received`. The inbound queue holds at most kMaxUnread
// unread bytes; a push beyond that is refused, and the owner then drops its `Incoming` and closes
// the channel.
//
//   auto [incoming, received] = channel::incoming();      // when the channel opens
//   ChannelStream stream(session, id, std::move(received));
//   if (!incoming.push(std::move(data.bytes))) { ...drop incoming, close the channel... }
//
// Thread-safety: `Incoming` is used by the owner's task, the stream by one other task; they share
// the queue and an atomic counter. Push never waits.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "peer/outbox.hpp"
#include "peer/session.hpp"
#include "rt/queue.hpp"
#include "rt/task_set.hpp"

namespace vornalith::peer {

// Unread bytes a channel's inbound queue may hold.
inline constexpr std::size_t kMaxUnread = 8'388'608;

using Chunk = std::vector<std::uint8_t>;

class Incoming {
 public:
  // True when queued; false when the reader is more than kMaxUnread behind or gone. An empty
  // chunk counts as one byte against the limit, so a peer cannot queue empty messages without
  // end.
  bool push(Chunk chunk);

 private:
  friend std::pair<Incoming, class Received> incoming_pair();
  Incoming(rt::UnboundedSender<Chunk> sender, std::shared_ptr<std::atomic<std::size_t>> unread)
      : sender_(std::move(sender)), unread_(std::move(unread)) {}
  rt::UnboundedSender<Chunk> sender_;
  std::shared_ptr<std::atomic<std::size_t>> unread_;
};

class Received {
 public:
  // The next chunk, its length already freed from the unread count; nothing at the end.
  boost::asio::awaitable<std::optional<Chunk>> next();

 private:
  friend std::pair<Incoming, Received> incoming_pair();
  Received(rt::Receiver<Chunk> receiver, std::shared_ptr<std::atomic<std::size_t>> unread)
      : receiver_(std::move(receiver)), unread_(std::move(unread)) {}
  rt::Receiver<Chunk> receiver_;
  std::shared_ptr<std::atomic<std::size_t>> unread_;
};

std::pair<Incoming, Received> incoming_pair();

namespace channel {
// A new inbound queue: the owner's end and the stream's end.
inline std::pair<Incoming, Received> incoming() {
  return incoming_pair();
}
}  // namespace channel

// A byte count or an I/O error.
template <class T>
class IoResult {
 public:
  IoResult(T value) : data_(std::move(value)) {}
  IoResult(IoError error) : data_(std::move(error)) {}
  bool ok() const { return data_.index() == 0; }
  const T& value() const { return std::get<0>(data_); }
  const IoError& error() const { return std::get<1>(data_); }

 private:
  std::variant<T, IoError> data_;
};

class ChannelStream {
 public:
  ChannelStream(Session session, rtc::ChannelId channel, Received received);
  ChannelStream(ChannelStream&& other) noexcept;
  ChannelStream& operator=(ChannelStream&&) = delete;
  // Requests the channel's close unless shutdown did. A write still in flight is abandoned: if
  // its message still waits in the outbox it is discarded unsent.
  ~ChannelStream();

  // Up to buffer.size() bytes; zero at the end of the stream.
  boost::asio::awaitable<std::size_t> read(std::span<std::uint8_t> buffer);
  // Writes up to kMaxMessageSize bytes as one message; the count once the engine accepted it.
  // While a write is in flight (its caller gave up waiting), continues that one instead.
  boost::asio::awaitable<IoResult<std::size_t>> write(std::span<const std::uint8_t> bytes);
  // Completes when no write is in flight.
  boost::asio::awaitable<WriteOutcome> flush();
  // Completes the write in flight, then requests the channel's close (once).
  boost::asio::awaitable<WriteOutcome> shutdown();
  // Drives the write in flight; 0 when there is none.
  boost::asio::awaitable<IoResult<std::size_t>> finish_write();

  rtc::ChannelId channel() const { return channel_; }

 private:
  void request_close();

  Chunk current_;
  std::size_t position_ = 0;
  std::optional<Session> session_;
  Received received_;
  rtc::ChannelId channel_;
  std::optional<rt::Task<WriteOutcome>> in_flight_;
  std::size_t in_flight_count_ = 0;
  bool shut_ = false;
};

}  // namespace vornalith::peer
