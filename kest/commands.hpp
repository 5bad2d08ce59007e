// The line commands: one line of text asks the desktop at the other end of a connection to do one
// thing, and always yields one JSON object with a boolean "ok".
//
// Commands run one at a time on the caller's task; each waits for its reply.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "kest/connection.hpp"
#include "proto/input.hpp"
#include "proto/json/value.hpp"

namespace vornalith::kest::commands {

// Events one input request may carry.
inline constexpr std::size_t kMaxInputEvents = 256;

// Runs one line; failures become {"error": ..., "ok": false}.
boost::asio::awaitable<json::Value> execute(Connection& connection, std::string_view line);

// Parses and performs one trimmed line.
boost::asio::awaitable<Result<json::Value>> run(std::string_view line, Connection& connection);

// Completes the active recording, if any, as `stop` does but without asking the desktop for
// anything: for a session that ends while it records. Its error when the file could not be
// completed.
boost::asio::awaitable<std::optional<Error>> finish_recording(Connection& connection);

// Sends one input request.
boost::asio::awaitable<std::optional<Error>> input(Connection& connection,
                                                   std::vector<Input> events);

// The events of one input command ("move", "click", "scroll", "key", "type") with the rest of its
// line; an argument error before anything is sent.
Result<std::vector<Input>> input_events(std::string_view word, std::string_view rest);

// White space at both ends removed (Unicode's White_Space characters).
std::string_view trim(std::string_view text);

// A file name for a screenshot of the desktop `name` at `unix_seconds`: "<name>-<seconds>.png",
// the name made safe to use as one file name in the current folder.
std::string screenshot_name(std::string_view name, long long unix_seconds);

}  // namespace vornalith::kest::commands
