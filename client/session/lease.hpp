// The seam between a cloud session and its lease: how the first lease is taken before the offer is
// answered, and the keeper that renews it while the session lives. The cloud link supplies the
// implementation (`Context::leases`); local sessions take no lease.
#pragma once

#include <chrono>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "client/config.hpp"
#include "peer/session.hpp"
#include "proto/records.hpp"
#include "rt/watch.hpp"

namespace vornalith::client::session {

using Clock = std::chrono::steady_clock;

inline constexpr std::string_view kLeaseRevoked = "session authorization was revoked or expired";
inline constexpr std::string_view kLeaseExpired = "session authorization lease expired";

// A lease as the session holds it: the granted scopes and the instant it runs out.
struct SessionLease {
  std::vector<Scope> scopes;
  Clock::time_point deadline;
};

// The cloud answered 401, 403 or 404.
struct Refused {};

using LeaseOutcome = std::variant<SessionLease, Refused, Error>;

// What the keeper publishes: nothing yet, a renewed lease (which moves the session's deadline), or
// the text that ends the session.
using LeaseState = std::variant<std::monostate, SessionLease, std::string>;

// What a keeper is started with.
struct Keeper {
  std::string controller;
  // The session's effective scopes: a renewal that lacks one of them ends the session.
  std::vector<Scope> scopes;
  Clock::time_point deadline;
  peer::Session session;
  rt::WatchSender<LeaseState> publish;
};

class Leases {
 public:
  virtual ~Leases() = default;
  // The first lease for the controller's token id.
  virtual boost::asio::awaitable<LeaseOutcome> lease(const Config& config,
                                                     std::string controller) = 0;
  // Renews until the session ends (then it is aborted) or the lease fails, when it closes the
  // session and publishes the reason.
  virtual boost::asio::awaitable<void> keep(const Config& config, Keeper keeper) = 0;
};

}  // namespace vornalith::client::session
