// Getting a token from a cloud without one: redeeming a pairing code, or the device sign-in of
// RFC 8628 in which a person confirms a code in a browser while this program polls.
//
// Both send no bearer token and go through the given HTTP client (the shared one by default).
// Thread-safety: each call is one task; the hand-off callback runs on that task.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "peer/cloud_records.hpp"
#include "peer/http_client.hpp"

namespace vornalith::peer::cloud {

// The poll interval when the cloud names none, the least one, and what "slow_down" adds.
inline constexpr std::chrono::seconds kDefaultPollInterval{5};
inline constexpr std::chrono::seconds kLeastPollInterval{1};
inline constexpr std::chrono::seconds kSlowDownStep{5};

// POST /api/redeem {"code":<code>}; the cloud's refusal is the error's message.
boost::asio::awaitable<Result<Minted>> pair(std::string base_url, std::string code,
                                            const HttpClient& client = http());

// Shows a person where to confirm the sign-in: the address and the code.
using Handoff = std::function<void(const std::string& url, const std::string& code)>;

// POST /api/device, the hand-off, then POST /api/device/token every interval with
// {"device_code","kind","name"} until the cloud issues the token. Gives up with "sign-in expired;
// try again", or with the last "reach <base_url>" failure, once the next poll would not come
// before the code expires.
boost::asio::awaitable<Result<Minted>> login_with(std::string base_url, std::string kind,
                                                  std::string name, Handoff handoff,
                                                  const HttpClient& client = http());

}  // namespace vornalith::peer::cloud
