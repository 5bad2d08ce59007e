#include "client/session/reply.hpp"

#include <cmath>
#include <string_view>

#include "proto/json/utf8.hpp"

namespace vornalith::client::session {

std::optional<Error> allowed(const std::vector<Scope>& scopes, Scope needed) {
  for (Scope scope : scopes) {
    if (scope == needed) return std::nullopt;
  }
  return Error("this session lacks the " + std::string(debug_name(needed)) + " scope");
}

std::pair<control::Reply, Bytes> answer(std::uint64_t id, Result<Payload> outcome) {
  control::Reply reply;
  reply.id = id;
  if (!outcome.ok()) {
    std::string text = outcome.error().joined();
    text.resize(utf8::prefix(text, kMaxReplyError));
    reply.error = std::move(text);
    return {std::move(reply), {}};
  }
  Payload& payload = outcome.value();
  if (payload.bytes.size() > kMaxReplyPayload) {
    reply.error = "reply exceeds 32 MiB";
    return {std::move(reply), {}};
  }
  reply.ok = true;
  reply.bytes = payload.bytes.size();
  reply.capture = std::move(payload.capture);
  return {std::move(reply), std::move(payload.bytes)};
}

std::vector<Bytes> chunks(std::uint64_t id, std::span<const std::uint8_t> payload) {
  std::vector<Bytes> out;
  for (std::size_t at = 0; at < payload.size(); at += kChunkPayload) {
    std::size_t n = std::min(kChunkPayload, payload.size() - at);
    Bytes message(kChunkHeader + n);
    for (std::size_t i = 0; i < kChunkHeader; ++i) {
      message[i] = static_cast<std::uint8_t>(id >> (8 * (kChunkHeader - 1 - i)));
    }
    std::copy_n(payload.begin() + static_cast<std::ptrdiff_t>(at), n,
                message.begin() + kChunkHeader);
    out.push_back(std::move(message));
  }
  return out;
}

boost::asio::awaitable<std::optional<Error>> reply(const peer::Session& session,
                                                   rtc::ChannelId channel, std::uint64_t id,
                                                   Result<Payload> outcome) {
  auto built = answer(id, std::move(outcome));
  std::string text = json::to_string(Control(std::move(built.first)));
  auto wrote = co_await session.write(channel, Bytes(text.begin(), text.end()), false);
  if (wrote) co_return Error(wrote->text);
  // One chunk at a time: a 32 MiB payload is not copied into 513 messages at once.
  const Bytes& payload = built.second;
  for (std::size_t at = 0; at < payload.size(); at += kChunkPayload) {
    std::size_t n = std::min(kChunkPayload, payload.size() - at);
    auto one = chunks(id, std::span(payload).subspan(at, n));
    wrote = co_await session.write(channel, std::move(one.front()), true);
    if (wrote) co_return Error(wrote->text);
  }
  co_return std::nullopt;
}

namespace {

void convert_item(json::Value& item, double factor) {
  if (item.kind() != json::Value::Kind::object) return;
  for (std::string_view key : {"x", "y", "width", "height"}) {
    auto found = item.object().find(key);
    if (found == item.object().end() || !found->second.is_number()) continue;
    // std::round rounds halves away from zero.
    found->second = json::Value(std::round(found->second.as_f64() / factor));
  }
}

void convert_array(json::Value& holder, std::string_view key, double factor, bool apps) {
  if (holder.kind() != json::Value::Kind::object) return;
  auto found = holder.object().find(key);
  if (found == holder.object().end() || found->second.kind() != json::Value::Kind::array) return;
  for (json::Value& item : found->second.array()) {
    if (apps) {
      convert_array(item, "windows", factor, false);
    } else {
      convert_item(item, factor);
    }
  }
}

}  // namespace

json::Value logical(json::Value value, const bridge::Screen& screen) {
  // A zero pixel width would make the factor 0 and every position infinite: left as it is.
  if (screen.width == 0 || screen.pixel_width == 0) return value;
  double factor = static_cast<double>(screen.pixel_width) / static_cast<double>(screen.width);
  convert_array(value, "elements", factor, false);
  convert_array(value, "apps", factor, true);
  return value;
}

}  // namespace vornalith::client::session
