// `vornalith update`: moves the running desktop service to the newest release, checked by the
// doctor before and after, and moves it back when the new release does not come up or fails a
// check it passed before. Also the check for a newer release and the background hand-off.
//
// Runs on the command's runtime; the file work and the child `up` runs block threads of the
// blocking pool. The install lock serialises it with the service's background update task.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "client-log/error.hpp"
#include "client/cli.hpp"
#include "client/update/catalog.hpp"
#include "proto/doctor.hpp"

namespace vornalith::client::update {

// The exit status (0 or 1), or an error.
boost::asio::awaitable<Result<int>> run(command::Update update, std::filesystem::path config);

// Runs `executable --config <config> up --wait 0s [--json]` with this process's standard streams
// and waits for it; true when it exited with status 0. "run <executable>" when it cannot start.
boost::asio::awaitable<Result<bool>> up(std::filesystem::path executable,
                                        std::filesystem::path config, bool json);

// The first check (cloud, capture, input, shell) that passed before and failed after:
// "fails its <name> check, which passed before: <detail after>".
std::optional<std::string> regression(const std::optional<Doctor>& before, const Doctor& after);

// The release host of the configuration at `config` (its `release_host`, else the default).
Result<std::string> release_host(const std::filesystem::path& config);

// Downloads and unpacks the catalog's release unless its directory exists; returns that directory.
// The caller holds the install lock.
boost::asio::awaitable<Result<std::filesystem::path>> prepare(const Catalog& catalog);

}  // namespace vornalith::client::update
