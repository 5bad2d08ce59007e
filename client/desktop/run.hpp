// The long-running desktop: what `vornalith` does without a subcommand. In order: binds the local
// control socket (one desktop per configuration file), opens it for clients, starts the bridge and
// waits for its first "ready", refuses to go on without a working video encoder, publishes the
// shared `Context`, and then serves only the local socket until standard input ends (`--local`)
// or keeps the cloud link for ever.
#pragma once

#include <cstddef>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "client/bridge/bridge.hpp"
#include "client/parts.hpp"

namespace vornalith::client::desktop {

// Standard input of a local run is read in chunks of this size until it ends.
inline constexpr std::size_t kStdinChunk = 64;

// Returns none only in local mode after standard input has ended; otherwise an error of the
// start, and once the cloud link runs, never. `bridge_program` overrides where the bridge is.
boost::asio::awaitable<std::optional<Error>> run(DesktopLaunch launch,
                                                 bridge::BridgeOptions bridge_options);

}  // namespace vornalith::client::desktop
