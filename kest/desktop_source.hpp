// The agent's source of desktops: which desktops can be reached (`list`) and a signalling link to
// reach one of them (`signal`), through the cloud or through the local service's socket.
//
// Neither call has a time limit of its own (the cloud's WebSocket has its 15 s connect limit);
// callers bound them. Every call opens its own link, so calls may run at once from several tasks.
#pragma once

#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "kest/config.hpp"
#include "peer/signaling.hpp"
#include "proto/records.hpp"

namespace vornalith::kest {

struct Link {
  peer::Signaling signaling;
  std::vector<IceServer> ice_servers;
};

// GET <url>/api/desktops with the bearer token, read as a list of desktops.
boost::asio::awaitable<Result<std::vector<Desktop>>> cloud_desktops(std::string url,
                                                                     std::string token);

// Opens the link and waits for its first signal, which must list the ICE servers.
boost::asio::awaitable<Result<Link>> signal(const Source& source);

// The cloud's desktops in its order, or the one desktop the local service announces.
boost::asio::awaitable<Result<std::vector<Desktop>>> list(const Source& source);

}  // namespace vornalith::kest
