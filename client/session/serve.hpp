// One viewer session from its admitted offer to its end: the first lease (cloud sessions), the
// WebRTC session and its answer, the `Viewer` with its control channel, and the loop that serves
// the session's events, signals, deadlines and tasks. Everything the session owns ends with it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "client/desktop/context.hpp"
#include "proto/records.hpp"
#include "proto/signal.hpp"
#include "rt/queue.hpp"
#include "rt/watch.hpp"

namespace vornalith::client::session {

// To start the WebRTC session.
inline constexpr std::chrono::seconds kStartTimeLimit{20};
// From the answer to an ICE connection.
inline constexpr std::chrono::seconds kSetupTimeLimit{20};
// After ICE reports the connection lost.
inline constexpr std::chrono::seconds kDisconnectGrace{10};
// The first bandwidth estimate, unless the configured ceiling is lower.
inline constexpr std::uint64_t kInitialBitrate = 1'000'000;

struct Offer {
  std::shared_ptr<desktop::Context> context;
  desktop::Signals signals;
  // This session's "candidate" and "close" signals, from its route.
  rt::Receiver<Signal> inbound;
  // Set by the route when a "close" for this session could not be queued: its reason.
  rt::WatchReceiver<std::optional<std::string>> dropped_close;
  Caller caller;
  std::string id;
  std::vector<IceServer> ice_servers;
  std::string sdp;
  bool local = false;
};

// The session's effective scopes: the caller's, in order, each kept when the lease (if any) lists
// it and the configuration's `control` and `shell` switches allow it.
std::vector<Scope> effective_scopes(const std::vector<Scope>& caller,
                                    const std::optional<std::vector<Scope>>& lease,
                                    const Config& config);

// Serves the session; none after a normal end, else why it ended.
boost::asio::awaitable<std::optional<Error>> serve(Offer offer);

}  // namespace vornalith::client::session
