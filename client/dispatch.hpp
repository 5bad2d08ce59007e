// The body of every invocation of `vornalith`: resolves the configuration path, then performs one
// subcommand, or without one becomes the desktop. Sequential within one task.
#pragma once

#include <filesystem>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "client/cli.hpp"
#include "client/parts.hpp"

namespace vornalith::client {

// The exit status, or the error that ends the process with status 1.
boost::asio::awaitable<Result<int>> run(Args args, Parts& parts);

// `path` made absolute against the working directory, lexically; fails for an empty path with
// "cannot make an empty path absolute".
Result<std::filesystem::path> absolute_config(const std::filesystem::path& path);

// One line of `encoders`.
std::string encoder_line(const Encoder& encoder);

}  // namespace vornalith::client
