// The work of `vornalith` that lives outside its command line: the running desktop, the bridge,
// the permission wizard and the updater. The dispatch reaches each through this one interface, so
// that the program's entry decides which implementation runs and tests can stand in their own.
//
// `Parts` itself is the program's implementation. Its members whose work is not part of this
// build fail with an error that says so ("<what> is not built into this vornalith yet"); none of
// them pretends to succeed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "client/cli.hpp"
#include "client/config.hpp"
#include "proto/bridge/permission.hpp"
#include "proto/records.hpp"

namespace vornalith::client {

// What the permission wizard reports.
struct PermissionReport {
  std::vector<bridge::Permission> missing;
  bool ok = false;
  friend bool operator==(const PermissionReport&, const PermissionReport&) = default;
};

// How the desktop is started: the loaded configuration, its absolute path and the global flags.
struct DesktopLaunch {
  Config config;
  std::filesystem::path config_path;
  bool test_source = false;
  bool service = false;
  bool local = false;
};

class Parts {
 public:
  virtual ~Parts() = default;

  // Prepares the SSH server settings beside the configuration, then runs the desktop until the
  // process is stopped (or, with `local`, until standard input ends).
  virtual boost::asio::awaitable<std::optional<Error>> run_desktop(DesktopLaunch launch);

  // Starts the bridge as the desktop does and returns the encoders that work here, best first.
  virtual boost::asio::awaitable<Result<std::vector<Encoder>>> encoders(const Config& config,
                                                                        bool test_source);

  // The operating-system permissions the desktop lacks, by `vornalith-bridge check`. Blocking.
  virtual Result<std::vector<bridge::Permission>> missing_permissions(bool control);

  // The permission wizard: hands off what a person must grant and waits at most `wait` seconds.
  virtual boost::asio::awaitable<Result<PermissionReport>> permissions(
      const std::filesystem::path& config, std::uint64_t wait, bool json);

  virtual boost::asio::awaitable<Result<int>> update(const command::Update& update,
                                                     const std::filesystem::path& config);
  virtual boost::asio::awaitable<Result<int>> install(
      const std::optional<std::filesystem::path>& archive);

  // Points `vornalith` and `kest` in ~/.local/bin at the release of the running executable.
  [[nodiscard]] virtual std::optional<Error> link_commands();
};

// The error of a part that this build does not have.
Error not_built(std::string_view what);

}  // namespace vornalith::client
