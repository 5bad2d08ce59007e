// The systemd user service that keeps the desktop running: its unit file, starting or restarting
// it through `systemctl --user`, and detaching work that must outlive the service's own processes
// into a transient unit through `systemd-run --user`.
//
// Every call is synchronous: it runs the outside program to its end and blocks the calling thread.
// No locks: two callers at once may both write the same unit text.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace vornalith::client {

inline constexpr std::string_view kUnitName = "vornalith.service";
// How the messages of `up` name the unit.
inline constexpr std::string_view kUnitDescription = "the systemd user unit vornalith.service";

// The service's command line as the unit runs it.
struct Service {
  std::filesystem::path executable;
  std::vector<std::string> arguments;

  // The unit file's text; fails with "<word> cannot appear in a systemd unit" for a word holding
  // a line feed or carriage return.
  Result<std::string> unit_text() const;

  // Writes the unit file when its text differs from the file on disk; true when it wrote.
  // Errors: "no config directory", the folder's creation error, "write <unit path>".
  Result<bool> install() const;

  // daemon-reload, enable, then start (or restart) the unit; stops at the first failure.
  [[nodiscard]] std::optional<Error> start(bool restart) const;

  // Starts this executable with "--config <config>" and `arguments` as a transient user unit
  // whose output is appended to <local data directory>/vornalith/<log_name>, without
  // VORNALITH_SERVICE in its environment; returns that log path.
  static Result<std::filesystem::path> detach(const std::filesystem::path& config,
                                              const std::vector<std::string>& arguments,
                                              std::string_view log_name);
};

namespace service {

// <user configuration directory>/systemd/user/vornalith.service, or none.
std::optional<std::filesystem::path> unit_path();

// One word of ExecStart=, quoted.
Result<std::string> quote(std::string_view word);

// Runs `systemctl` with `arguments`. Errors: "run systemctl" over the start failure,
// "systemctl <arguments> failed: <its trimmed standard error>".
[[nodiscard]] std::optional<Error> run(const std::vector<std::string>& arguments);

// <local data directory>/vornalith/versions; fails with "no local data directory".
Result<std::filesystem::path> versions();

// The path of the running executable.
Result<std::filesystem::path> current_executable();

}  // namespace service
}  // namespace vornalith::client
