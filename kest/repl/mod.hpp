// `kest repl` and `kest mcp`: the REPL servers over the machine host, on standard input and
// output.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "kest/cli.hpp"

namespace vornalith::kest::repl {

inline constexpr std::string_view kResetNote =
    "Closes machine sessions; does not reset remote machines.";

// Serves until the end of standard input; `mcp` picks the MCP server over line mode.
boost::asio::awaitable<Result<int>> serve(const Args& args, bool mcp);

}  // namespace vornalith::kest::repl
