#include "kest/connection.hpp"

#include <cstdio>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <openssl/rand.h>

#include "proto/json/codec.hpp"
#include "rt/select.hpp"
#include "rt/time_limit.hpp"

namespace vornalith::kest {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kSessionClosed = "session closed";
// What a one-shot receiver reports when its sender went without a value.
constexpr std::string_view kReceiveError = "channel closed";
constexpr std::string_view kElapsed = "deadline has elapsed";

bool is_timeout(const boost::system::system_error& e) {
  return e.code() == asio::error::timed_out;
}

void complete(Pending& pending, Outcome outcome) {
  (void)std::move(pending.waiter).send(std::move(outcome));
}

}  // namespace

void handle_control(bool binary, std::span<const std::uint8_t> bytes, Shared& shared) {
  std::lock_guard lock(shared.mutex);
  if (binary) {
    if (bytes.size() < 8) return;
    std::uint64_t id = 0;
    for (std::size_t i = 0; i < 8; ++i)
      id = (id << 8) | bytes[i];
    auto chunk = bytes.subspan(8);
    auto found = shared.pending.find(id);
    if (found == shared.pending.end() || !found->second.expected) return;
    Pending& pending = found->second;
    std::uint64_t expected = *pending.expected;
    if (expected > kMaxReplyBytes || pending.payload.size() + chunk.size() > expected) return;
    pending.payload.insert(pending.payload.end(), chunk.begin(), chunk.end());
    if (pending.payload.size() == expected) {
      Pending done = std::move(pending);
      shared.pending.erase(found);
      complete(done, Reply{std::move(done.capture), std::move(done.payload)});
    }
    return;
  }
  auto message = json::from_bytes<Control>(bytes);
  if (!message.ok()) {
    std::string line = "control: " + message.error().text() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return;
  }
  if (auto* status = std::get_if<Status>(&message.value())) {
    shared.status = std::move(*status);
    return;
  }
  auto* reply = std::get_if<control::Reply>(&message.value());
  if (reply == nullptr) return;
  auto found = shared.pending.find(reply->id);
  if (found == shared.pending.end()) return;
  if (reply->bytes > kMaxReplyBytes) {
    // The waiter goes without a value: the request fails as on a closed session.
    shared.pending.erase(found);
    return;
  }
  if (!reply->ok) {
    Pending done = std::move(found->second);
    shared.pending.erase(found);
    complete(done, reply->error.value_or(std::string()));
    return;
  }
  if (reply->bytes == 0) {
    Pending done = std::move(found->second);
    shared.pending.erase(found);
    complete(done, Reply{std::move(reply->capture), {}});
    return;
  }
  found->second.expected = reply->bytes;
  found->second.capture = std::move(reply->capture);
}

Result<Desktop> select_desktop(std::vector<Desktop> desktops, const std::string& target) {
  for (auto& desktop : desktops) {
    if (desktop.id == target) return std::move(desktop);
  }
  std::optional<Desktop> named;
  for (auto& desktop : desktops) {
    if (desktop.name != target) continue;
    if (named) {
      return Error("multiple desktops named " + target + "; select a desktop id from `kest ls`");
    }
    named = std::move(desktop);
  }
  if (!named) return Error("no connected desktop named " + target + "; see `kest ls`");
  return std::move(*named);
}

std::string session_id() {
  unsigned char bytes[12];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    std::fputs("failed to read system randomness for a session id\n", stderr);
    std::abort();
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (unsigned char b : bytes) {
    id.push_back(kHex[b >> 4]);
    id.push_back(kHex[b & 15]);
  }
  return id;
}

Connection::Connection(std::string session_id, Desktop desktop, peer::Session session,
                       std::shared_ptr<Shared> shared, rt::Task<void> pump,
                       rtc::ChannelId control)
    : session_id_(std::move(session_id)),
      desktop_(std::move(desktop)),
      session_(std::move(session)),
      shared_(std::move(shared)),
      pump_(std::move(pump)),
      control_(control) {}

Connection::~Connection() {
  session_.close();
  pump_.abort();
}

asio::awaitable<std::variant<Reply, RequestError>> Connection::request(Action action) {
  std::uint64_t id = next_id_.fetch_add(1);
  auto channel = rt::oneshot<Outcome>();
  auto outcome = std::move(channel.second);
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->closed) {
      co_return RequestError{Error(std::string(kSessionClosed) + ": " + *shared_->closed)};
    }
    shared_->pending.insert_or_assign(id, Pending(std::move(channel.first)));
  }

  auto exchange = [this, id, &action, &outcome]()
      -> asio::awaitable<std::variant<Reply, RequestError>> {
    std::string text;
    text.reserve(kRequestBufferSize);
    json::write(text, Control(control::Request{id, std::move(action)}));
    std::vector<std::uint8_t> bytes(text.begin(), text.end());
    auto written = co_await session_.write(control_, std::move(bytes), false);
    if (written) {
      if (written->kind == peer::IoError::Kind::kInvalidInput) {
        co_return RequestError{Error(written->text)};
      }
      co_return RequestError{Error(std::string(kSessionClosed))};
    }
    auto received = co_await outcome.recv();
    if (!received) {
      co_return RequestError{Error(std::string(kReceiveError)).context(std::string(kSessionClosed))};
    }
    if (auto* reply = std::get_if<Reply>(&*received)) co_return std::move(*reply);
    co_return RequestError{Error(std::get<std::string>(*received)), true};
  };

  std::variant<Reply, RequestError> result = RequestError{};
  try {
    auto exchanged = exchange();
    result = co_await rt::within(std::move(exchanged), kRequestTimeLimit);
  } catch (const boost::system::system_error& e) {
    if (!is_timeout(e)) throw;
    result = RequestError{Error(std::string(kElapsed)).context("the desktop did not answer")};
  }
  {
    std::lock_guard lock(shared_->mutex);
    shared_->pending.erase(id);
  }
  co_return result;
}

asio::awaitable<std::optional<Error>> Connection::flush() {
  Action ping = action::Ping{};
  auto result = co_await request(std::move(ping));
  if (auto* failed = std::get_if<RequestError>(&result)) co_return failed->error;
  co_return std::nullopt;
}

asio::awaitable<Result<std::unique_ptr<peer::ChannelStream>>> Connection::open_channel(
    std::string label) {
  auto queue = peer::channel::incoming();
  auto opened = rt::oneshot<bool>();
  auto waiter = std::move(opened.second);
  std::optional<rtc::ChannelId> id;
  try {
    auto create = [label = std::move(label), shared = shared_,
                   incoming = std::move(queue.first),
                   open = std::move(opened.first)](rtc::Engine& engine) mutable {
      rtc::ChannelId channel = engine.create_channel(std::move(label));
      std::lock_guard lock(shared->mutex);
      shared->open_waiters.insert_or_assign(channel, std::move(open));
      shared->incoming.insert_or_assign(channel, std::move(incoming));
      return channel;
    };
    id = co_await session_.call(std::move(create));
  } catch (const peer::SessionEnded&) {
    co_return Error(std::string(kSessionClosed));
  }
  auto open = co_await waiter.recv();
  if (!open) {
    co_return Error(std::string(kReceiveError)).context("the desktop refused the channel");
  }
  co_return std::make_unique<peer::ChannelStream>(session_, *id, std::move(queue.second));
}

asio::awaitable<void> Connection::shutdown() {
  rt::Notify ended;
  {
    std::lock_guard lock(shared_->mutex);
    ended = shared_->closed_notification;
  }
  auto close_and_wait = [this, &ended]() -> asio::awaitable<void> {
    Action close = action::Close{};
    auto closed = co_await request(std::move(close));
    if (std::holds_alternative<RequestError>(closed)) co_return;
    co_await ended.notified();
  };
  try {
    auto closing = close_and_wait();
    co_await rt::with_timeout(std::move(closing), kShutdownTimeLimit);
  } catch (const boost::system::system_error& e) {
    if (!is_timeout(e)) throw;
  }
  session_.close();
}

std::optional<Status> Connection::status() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->status;
}

void Connection::start_recording(Recorder recorder) {
  Recording recording(std::move(recorder));
  std::optional<Recording> replaced;
  {
    std::lock_guard lock(shared_->mutex);
    replaced = std::exchange(shared_->recording, std::move(recording));
  }
  // The replaced recording's thread ends once its queue closes, here, outside the lock.
}

std::optional<Recording> Connection::stop_recording() {
  std::lock_guard lock(shared_->mutex);
  return std::exchange(shared_->recording, std::nullopt);
}

}  // namespace vornalith::kest
