// The running desktop's self-test, as the local socket's "doctor" request and a session's "doctor"
// operation run it: the cloud link's state, a screenshot and a first encoded video frame through
// the bridge, optionally the input check (which moves the pointer), a command through the user's
// shell, and the permissions the bridge reports missing.
//
// One task of the service's runtime; it shares the bridge with live sessions through ordinary
// requests. Every wait it makes has a limit of its own below.
#pragma once

#include <chrono>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "client/desktop/context.hpp"
#include "proto/doctor.hpp"

namespace vornalith::client::desktop {

// From the screenshot request to its answer.
inline constexpr std::chrono::seconds kScreenshotLimit{15};
// From the started video stream to its first encoded packet.
inline constexpr std::chrono::seconds kFirstFrameLimit{10};
// From the input check's request to the bridge's answer.
inline constexpr std::chrono::seconds kInputCheckLimit{15};
// How long the shell check's command may run; past it the shell and its children are killed.
inline constexpr std::chrono::seconds kShellCheckLimit{15};

// Never fails; a check that cannot be made is reported failed or skipped with why.
boost::asio::awaitable<Doctor> doctor(const Context& context, std::vector<Scope> scopes,
                                      bool input);

}  // namespace vornalith::client::desktop
