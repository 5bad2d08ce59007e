// The desktop's side of its cloud, which a run that is not local keeps for ever: the signalling
// link with presence and reconnects, the admission of cloud offers, the leases of cloud sessions
// and, for the systemd service, the background update task.
#pragma once

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "client/desktop/context.hpp"
#include "client/session/lease.hpp"

namespace vornalith::client::desktop {

// How cloud sessions take and keep their leases; set in the `Context` before it is published.
std::shared_ptr<session::Leases> cloud_leases();

// Keeps the signalling link to the configured cloud; returns only with an error that ends the run.
boost::asio::awaitable<std::optional<Error>> run_cloud(std::shared_ptr<Context> context,
                                                       bool service);

}  // namespace vornalith::client::desktop
