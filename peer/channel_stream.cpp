#include "peer/channel_stream.hpp"

#include <algorithm>
#include <cstring>

#include <boost/asio/this_coro.hpp>

namespace vornalith::peer {

namespace asio = boost::asio;

namespace {

// What a chunk counts against the unread limit: an empty one counts one byte.
std::size_t weight(const Chunk& chunk) {
  return std::max<std::size_t>(chunk.size(), 1);
}

}  // namespace

std::pair<Incoming, Received> incoming_pair() {
  auto [tx, rx] = rt::unbounded_channel<Chunk>();
  auto unread = std::make_shared<std::atomic<std::size_t>>(0);
  return {Incoming(std::move(tx), unread), Received(std::move(rx), unread)};
}

bool Incoming::push(Chunk chunk) {
  const std::size_t n = weight(chunk);
  if (unread_->fetch_add(n) + n > kMaxUnread) {
    unread_->fetch_sub(n);
    return false;
  }
  if (!sender_.send(std::move(chunk))) {
    unread_->fetch_sub(n);
    return false;
  }
  return true;
}

asio::awaitable<std::optional<Chunk>> Received::next() {
  auto chunk = co_await receiver_.recv();
  if (chunk) unread_->fetch_sub(weight(*chunk));
  co_return chunk;
}

ChannelStream::ChannelStream(Session session, rtc::ChannelId channel, Received received)
    : session_(std::move(session)), received_(std::move(received)), channel_(channel) {}

ChannelStream::ChannelStream(ChannelStream&& other) noexcept
    : current_(std::move(other.current_)),
      position_(other.position_),
      session_(std::move(other.session_)),
      received_(std::move(other.received_)),
      channel_(other.channel_),
      in_flight_(std::move(other.in_flight_)),
      in_flight_count_(other.in_flight_count_),
      shut_(other.shut_) {
  other.shut_ = true;
  other.in_flight_.reset();
}

ChannelStream::~ChannelStream() {
  if (!shut_) {
    shut_ = true;
    request_close();
  }
}

void ChannelStream::request_close() {
  // close_channel closes the whole session when the command cannot be queued.
  if (session_) session_->close_channel(channel_);
}

asio::awaitable<std::size_t> ChannelStream::read(std::span<std::uint8_t> buffer) {
  while (position_ == current_.size()) {
    auto chunk = co_await received_.next();
    if (!chunk) co_return 0;
    current_ = std::move(*chunk);
    position_ = 0;
  }
  std::size_t n = std::min(buffer.size(), current_.size() - position_);
  std::memcpy(buffer.data(), current_.data() + position_, n);
  position_ += n;
  co_return n;
}

asio::awaitable<IoResult<std::size_t>> ChannelStream::write(std::span<const std::uint8_t> bytes) {
  if (shut_) co_return IoError{IoError::Kind::kBrokenPipe, "channel closed"};
  if (!in_flight_) {
    std::size_t n = std::min(bytes.size(), kMaxMessageSize);
    std::vector<std::uint8_t> copy(bytes.begin(), bytes.begin() + n);
    // The write runs as a task of its own, so that a caller who stops waiting leaves it in
    // flight for the next call rather than cancelling it.
    auto executor = co_await asio::this_coro::executor;
    in_flight_.emplace(rt::spawn_task(executor, session_->write(channel_, std::move(copy), true)));
    in_flight_count_ = n;
  }
  co_return co_await finish_write();
}

asio::awaitable<IoResult<std::size_t>> ChannelStream::finish_write() {
  if (!in_flight_) co_return std::size_t{0};
  WriteOutcome outcome;
  try {
    outcome = co_await in_flight_->join();
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted && !in_flight_->is_finished()) throw;
    outcome = closed();
  }
  in_flight_.reset();
  if (outcome) co_return std::move(*outcome);
  co_return in_flight_count_;
}

asio::awaitable<WriteOutcome> ChannelStream::flush() {
  auto result = co_await finish_write();
  if (!result.ok()) co_return result.error();
  co_return std::nullopt;
}

asio::awaitable<WriteOutcome> ChannelStream::shutdown() {
  auto result = co_await finish_write();
  if (!result.ok()) co_return result.error();
  if (!shut_) {
    shut_ = true;
    request_close();
  }
  co_return std::nullopt;
}

}  // namespace vornalith::peer
