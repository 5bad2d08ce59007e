#include "client/session/outgoing.hpp"

#include <utility>

#include "client-log/client_log.hpp"
#include "client-log/diagnostics.hpp"
#include "client/session/reply.hpp"
#include "proto/json/codec.hpp"
#include "rt/select.hpp"

namespace vornalith::client::session {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> write_control(rt::Receiver<std::string> queue,
                                    std::shared_ptr<CursorSlot> cursor, rt::Notify wake,
                                    peer::Session session, rtc::ChannelId channel) {
  rt::Select<std::optional<std::string>, void> select(rt::Losers::kAbandon);
  for (;;) {
    std::string text;
    auto ready =
        co_await select.wait([&] { return queue.recv(); }, [&] { return wake.notified(); });
    if (ready.index() == 0) {
      auto message = std::get<0>(std::move(ready));
      if (!message) co_return;
      text = std::move(*message);
    } else {
      std::optional<control::Cursor> pending;
      {
        std::lock_guard lock(cursor->mutex);
        pending.swap(cursor->pending);
      }
      if (!pending) continue;
      text = json::to_string(Control(std::move(*pending)));
    }
    auto wrote = co_await session.write(channel, Bytes(text.begin(), text.end()), false);
    if (wrote) co_return;
  }
}

}  // namespace

Outgoing::Outgoing(const asio::any_io_executor& executor, peer::Session session,
                   rtc::ChannelId channel)
    : channel_(channel),
      queue_(rt::channel<std::string>(1).first),
      cursor_(std::make_shared<CursorSlot>()) {
  auto [tx, rx] = rt::channel<std::string>(kControlQueue);
  queue_ = std::move(tx);
  writer_.emplace(rt::spawn_task(
      executor, write_control(std::move(rx), cursor_, wake_, std::move(session), channel)));
}

std::optional<Error> Outgoing::send(Control message) {
  if (auto* cursor = std::get_if<control::Cursor>(&message)) {
    {
      std::lock_guard lock(cursor_->mutex);
      auto& pending = cursor_->pending;
      // An update without an image keeps the image of a pending one at the same cursor.
      if (cursor->cursor && !cursor->cursor->png && pending && pending->cursor &&
          pending->cursor->png) {
        cursor->cursor->png = std::move(pending->cursor->png);
      }
      pending = std::move(*cursor);
    }
    wake_.notify_one();
    return std::nullopt;
  }
  std::string text = json::to_string(message);
  if (text.size() > kMaxControlMessage) {
    if (std::holds_alternative<Clipboard>(message)) {
      json::Value::Object fields;
      fields.emplace("bytes", json::Value(text.size()));
      client_log::warn("control", "Skipped a clipboard too large to send.", json::Value(fields));
      return std::nullopt;
    }
    Error error("a " + std::to_string(text.size()) +
                "-byte control message exceeds the data channel's 256 KiB");
    diagnostics::failure("control", "Control message too large.", error);
    return error;
  }
  switch (queue_.try_send(std::move(text))) {
    case rt::SendResult::kSent:
      return std::nullopt;
    case rt::SendResult::kFull:
      return Error("the controller stopped reading its control channel");
    case rt::SendResult::kClosed:
      break;
  }
  return Error("the control channel closed");
}

std::optional<Error> unreadable(Outgoing& outgoing, std::string_view text, std::string_view error) {
  // Read leniently as a request header: {"type": ..., "id": ...} or ["type", id].
  std::optional<std::uint64_t> id;
  if (auto value = json::parse(text); value.ok()) {
    const json::Value& v = value.value();
    const json::Value* type = nullptr;
    const json::Value* number = nullptr;
    if (v.kind() == json::Value::Kind::object) {
      type = v.find("type");
      number = v.find("id");
    } else if (v.kind() == json::Value::Kind::array && v.array().size() == 2) {
      type = &v.array()[0];
      number = &v.array()[1];
    }
    if (type && number && type->kind() == json::Value::Kind::string &&
        type->string() == "request" && number->kind() == json::Value::Kind::u64) {
      id = number->u64();
    }
  }
  if (!id) {
    client_log::warn("control", "Ignored an unreadable control message.");
    return std::nullopt;
  }
  auto built =
      answer(*id, Error("this desktop does not understand the request: " + std::string(error)));
  return outgoing.send(Control(std::move(built.first)));
}

}  // namespace vornalith::client::session
