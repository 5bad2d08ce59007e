// The desktop service's local socket, asking side: one connection, one request line, one reply
// line. Used by `vornalith status`, `vornalith doctor`, `up` and the updater to reach the running
// desktop of a configuration file. Neither call retries, prints or logs.
#pragma once

#include <chrono>
#include <filesystem>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "client/local_protocol.hpp"
#include "proto/doctor.hpp"

namespace vornalith::client::local {

// From the start of reading the reply.
inline constexpr std::chrono::seconds kReplyTimeLimit{60};

struct AskOptions {
  std::chrono::steady_clock::duration reply_time_limit = kReplyTimeLimit;
};

// The running desktop's state. Errors: "no vornalith is running for <config>; run `vornalith up`"
// over the connection error, "the running vornalith did not answer", "the running vornalith closed
// the connection, perhaps exiting", "the running vornalith: <its error>", or the JSON reader's.
boost::asio::awaitable<Result<Status>> status(std::filesystem::path config,
                                              AskOptions options = {});

// The running desktop's self-test; `input` also runs the input check. Errors as for status.
boost::asio::awaitable<Result<vornalith::Doctor>> doctor(std::filesystem::path config, bool input,
                                                         AskOptions options = {});

}  // namespace vornalith::client::local
