// The permission wizard: hands the operating-system permissions the bridge still lacks to a
// person, one at a time, and waits until the bridge no longer reports them or the wait ends.
// On Linux the bridge reports none, so the wizard ends at its first look.
//
// One run per user at a time (permissions.lock, taken without waiting). Runs on the caller's
// runtime; each bridge check runs on a thread of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "client-log/error.hpp"
#include "client/parts.hpp"
#include "proto/bridge/permission.hpp"

namespace vornalith::client::permissions {

// Between two looks at the bridge.
inline constexpr std::chrono::seconds kPassInterval{3};

// The bridge's permission check (blocking), given the `control` switch.
using Check = std::function<Result<std::vector<bridge::Permission>>(bool control)>;

// The wizard for the configuration at `config`, waiting at most `wait` seconds; JSON lines on
// standard output with `json`, else hand-off texts on their own lines.
boost::asio::awaitable<Result<PermissionReport>> run(std::filesystem::path config,
                                                     std::uint64_t wait, bool json, Check check);

// "Turn on Vornalith Bridge under …" or the administrator's text.
std::string handoff_text(bridge::Permission permission);

}  // namespace vornalith::client::permissions
