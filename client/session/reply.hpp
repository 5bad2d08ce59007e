// Answers on a session's control channel: the scope gate, the reply record with its payload, the
// reply framing (one JSON "reply" text message, then the payload in binary messages that each
// begin with the request id as 8 big-endian bytes), and the conversion of accessibility answers
// from pixels to logical units.
//
// Everything here but `reply` is a pure function. `reply` writes through the session's handle and
// may be called from any task; two replies written at once may interleave their messages, which
// the request id at the head of each binary message sorts out for the reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "peer/session.hpp"
#include "proto/bridge/records.hpp"
#include "proto/control.hpp"
#include "proto/json/value.hpp"
#include "proto/records.hpp"

namespace vornalith::client::session {

// Payload bytes in one binary reply message, after the 8-byte request id.
inline constexpr std::size_t kChunkPayload = 65'528;
inline constexpr std::size_t kChunkHeader = 8;
// The largest reply payload; a larger one is replaced by an error reply.
inline constexpr std::size_t kMaxReplyPayload = 33'554'432;
// Error texts in replies are cut to this many characters.
inline constexpr std::size_t kMaxReplyError = 1024;

using Bytes = std::vector<std::uint8_t>;

// What a successful request gives back.
struct Payload {
  Bytes bytes;
  std::optional<bridge::Capture> capture;
};

// Nothing when `scopes` holds `needed`, else "this session lacks the <View|Control|...> scope".
std::optional<Error> allowed(const std::vector<Scope>& scopes, Scope needed);

// The reply record and the payload to send after it.
std::pair<control::Reply, Bytes> answer(std::uint64_t id, Result<Payload> outcome);

// The binary messages that carry `payload` for request `id`.
std::vector<Bytes> chunks(std::uint64_t id, std::span<const std::uint8_t> payload);

// Writes the reply of `answer` and its payload on `channel`, each message awaited before the next.
// The first failed write is the error; the rest is not sent.
boost::asio::awaitable<std::optional<Error>> reply(const peer::Session& session,
                                                   rtc::ChannelId channel, std::uint64_t id,
                                                   Result<Payload> outcome);

// `value` with the "x", "y", "width" and "height" numbers of every item of "elements" and of every
// window of every item of "apps" divided by the screen's pixels-per-unit factor and rounded (halves
// away from zero). Unchanged when either width is 0.
json::Value logical(json::Value value, const bridge::Screen& screen);

}  // namespace vornalith::client::session
