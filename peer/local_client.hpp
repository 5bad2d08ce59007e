// The desktop service's local socket, as its clients find and reach it.
//
// The service listens on a Unix stream socket beside its configuration file; the service and every
// client take the path from `local::endpoint`, so that they always agree.
#pragma once

#include <filesystem>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "base/error.hpp"

namespace vornalith::peer::local {

// Longest path of a socket in the file system, and longest abstract name (after its leading NUL):
// the size of sockaddr_un's path less its terminating NUL.
inline constexpr std::size_t kMaxSocketPath = 107;

using Stream = boost::asio::local::stream_protocol::socket;

// The socket path of the service configured by `config`: the extension of the last component
// replaced by "sock" ("client.toml" gives "client.sock"; "config" gives "config.sock"). A path
// without a last component (the root, or one ending in "..") comes back unchanged.
std::filesystem::path endpoint(const std::filesystem::path& config);

// Connects to the service of `config`, on the caller's executor. Every failure carries the context
// "no vornalith is running for <config>; run `vornalith up`".
boost::asio::awaitable<Result<Stream>> connect(std::filesystem::path config);

}  // namespace vornalith::peer::local
