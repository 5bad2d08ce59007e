// The background update task of the desktop run as the systemd user service: it opens session
// admission once no update of the installation is running, then looks for a newer release 15 s
// later and every 4 h after that.
//
// This build has no updater: nothing can hold the update lock, so admission opens at once, and
// each check reports in the log (area "update") that no update is available because the updater
// is not built in. It never downloads, prepares or installs anything, and never closes admission.
//
// Thread-safety: one task of the service's runtime; it shares only the live-session gate.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "client/desktop/context.hpp"
#include "rt/clock.hpp"

namespace vornalith::client::desktop {

inline constexpr std::chrono::seconds kFirstCheck{15};
inline constexpr std::chrono::hours kCheckPeriod{4};
inline constexpr std::string_view kNoUpdater = "the updater is not built into this vornalith yet";

// Runs for ever (until aborted with the process). `config` is passed on to the updater when there
// is one.
boost::asio::awaitable<void> run_updates(std::shared_ptr<LiveGate> live,
                                         std::filesystem::path config,
                                         const rt::Clock& clock = rt::steady_clock());

}  // namespace vornalith::client::desktop
