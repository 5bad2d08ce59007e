// The running desktop's self-test, as the local socket's "doctor" request and a session's "doctor"
// operation run it: the cloud link's state, a screenshot through the bridge, optionally the input
// check (which moves the pointer), a command through the user's shell, and the permissions the
// bridge reports missing.
#pragma once

#include <chrono>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "client/desktop/context.hpp"
#include "proto/doctor.hpp"

namespace vornalith::client::desktop {

// How long the shell check's command may run.
inline constexpr std::chrono::seconds kShellCheckLimit{15};

// Never fails; a check that cannot be made is reported failed or skipped with why.
boost::asio::awaitable<Doctor> doctor(const Context& context, std::vector<Scope> scopes,
                                      bool input);

}  // namespace vornalith::client::desktop
