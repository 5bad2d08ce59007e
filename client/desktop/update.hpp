// The background update task of the desktop run as the systemd user service: it opens session
// admission once no update of the installation is running, then looks for a newer release 15 s
// later and every 4 h after that. A newer release that was not rejected before is downloaded and
// unpacked under the install lock; once no session is live, admission closes and
// `vornalith update --prepared <version>` is started as a transient unit, which restarts the
// service on the new release (and moves it back if the new release fails).
//
// Thread-safety: one task of the service's runtime; it shares only the live-session gate. Its file
// work runs on threads of its own.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "client/desktop/context.hpp"
#include "rt/clock.hpp"

namespace vornalith::client::desktop {

inline constexpr std::chrono::seconds kFirstCheck{15};
inline constexpr std::chrono::hours kCheckPeriod{4};
// Admission stays closed this long after the hand-off; a service still running then was not
// restarted (the update refused the release) and admits sessions again.
inline constexpr std::chrono::minutes kHandOffLimit{10};

// Runs for ever (until aborted with the process).
boost::asio::awaitable<void> run_updates(std::shared_ptr<LiveGate> live,
                                         std::filesystem::path config,
                                         const rt::Clock& clock = rt::steady_clock());

}  // namespace vornalith::client::desktop
