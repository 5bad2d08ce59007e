// Session leases: a session that reaches the desktop through the cloud runs only while the cloud
// authorizes it. `cloud::lease` asks the cloud, with the desktop's token, whether the caller's
// controller token may hold a session now; the lease keeper renews that answer while the session
// lives and ends the session when the cloud refuses it, when it runs out, or when it no longer
// covers every scope the session has. Sessions of the local socket take no lease.
//
//   auto first = co_await cloud::lease(config.cloud, config.token, caller.token);
//   ... answer the offer ...
//   tasks.spawn(keep_lease({config.cloud, config.token, caller.token, scopes,
//                           lease.deadline, [s = session] { s.close(); }, lease_tx}));
//   // lease_rx: a SessionLease moves the session's deadline; a text ends the session.
//
// Thread-safety: `lease` and `keep_lease` are tasks of the service's runtime; the lease watch is
// written by the keeper alone.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "client/session/lease.hpp"
#include "peer/http_client.hpp"
#include "proto/records.hpp"
#include "rt/clock.hpp"
#include "rt/watch.hpp"

namespace vornalith::client::session {

// How long after the end of one renewal attempt the next request starts.
inline constexpr std::chrono::seconds kRenewPause{10};

namespace cloud {

// Whatever lifetime the cloud grants, a lease ends at most this long after its request began.
inline constexpr std::chrono::seconds kLeaseCap{60};

// POST <cloud_url>/api/lease with the desktop's bearer `token` and {"controller": <controller>}.
// A granted lease ends at the request's start plus min(seconds, kLeaseCap); 401, 403 and 404 are
// a refusal. Errors: the transport's; for another status outside 2xx the body's "error" string,
// else the body, else the status (402 is such an error, not a refusal); for an unreadable answer
// the JSON reader's message.
boost::asio::awaitable<LeaseOutcome> lease(
    std::string cloud_url, std::string token, std::string controller,
    const rt::Clock& clock = rt::steady_clock(),
    const peer::cloud::HttpClient& client = peer::cloud::http());

}  // namespace cloud

struct KeeperArgs {
  std::string cloud_url;
  std::string token;
  // The caller's token id.
  std::string controller;
  // The session's effective scopes; every renewal must keep all of them.
  std::vector<Scope> scopes;
  // The first lease's deadline.
  rt::Clock::TimePoint deadline;
  // Closes the session's WebRTC session; called before the ending text is published.
  std::function<void()> close_session;
  rt::WatchSender<LeaseState> published;
};

// The lease keeper. Renews the lease kRenewPause after each attempt ended; a failed request is
// retried silently, bounded only by the deadline. Ends, after closing the session and publishing
// kLeaseExpired or kLeaseRevoked, when the deadline passes (abandoning an attempt under way), when
// the cloud refuses, or when a renewal lacks one of `scopes`; otherwise runs until it is aborted
// with the session. Scopes a renewal adds are never granted.
boost::asio::awaitable<void> keep_lease(
    KeeperArgs args, const rt::Clock& clock = rt::steady_clock(),
    const peer::cloud::HttpClient& client = peer::cloud::http());

}  // namespace vornalith::client::session
