// The running desktop's self-test, as the local socket's "doctor" request and a session's "doctor"
// operation run it: the cloud link's state, a screenshot through the bridge, optionally the input
// check (which moves the pointer), and the permissions the bridge reports missing.
#pragma once

#include <vector>

#include <boost/asio/awaitable.hpp>

#include "client/desktop/context.hpp"
#include "proto/doctor.hpp"

namespace vornalith::client::desktop {

// Never fails; a check that cannot be made is reported failed or skipped with why.
boost::asio::awaitable<Doctor> doctor(const Context& context, std::vector<Scope> scopes,
                                      bool input);

}  // namespace vornalith::client::desktop
