// The user's shell as the desktop runs it for the self-test: which shell, in which directory, and
// one command run through it with its output, exit status and a time limit.
//
// Thread-safety: every function may be called from any thread; `run_command` blocks its caller
// until the command has ended or been killed, so the service calls it off the runtime.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace vornalith::client::desktop {

// What one stream of a command keeps; more output is read and dropped.
inline constexpr std::size_t kCommandOutputLimit = 64 * 1024;

// SHELL and HOME as an environment gives them; none when unset.
struct ShellVariables {
  std::optional<std::string> shell;
  std::optional<std::string> home;

  // This process's own.
  static ShellVariables of_process();
};

// The user's shell: SHELL when it is valid UTF-8 and names a file this process may execute, else
// the shell of the account entry on the same terms, else "/bin/sh".
std::filesystem::path user_shell(const ShellVariables& variables = ShellVariables::of_process());

// Where commands start: HOME when set and not empty, else the account entry's home directory;
// none when neither is known (the service's own working directory then).
std::optional<std::filesystem::path> home_directory(
    const ShellVariables& variables = ShellVariables::of_process());

struct Ran {
  // As the platform words it: "exit status: 1", "signal: 9 (SIGKILL)".
  std::string status;
  bool success = false;
  std::string out;
  std::string err;
};

// Runs `shell -c command` in `home` (when known) with this process's environment and standard
// input from /dev/null. None when it did not end within `limit`: it is then killed and reaped.
// Fails with "run <shell>" over the operating system's error when it cannot be started.
Result<std::optional<Ran>> run_command(
    const std::filesystem::path& shell, const std::string& command, std::chrono::milliseconds limit,
    const std::optional<std::filesystem::path>& home = home_directory());

// Runs `argv` (the program's path first) in `directory` (none: this process's own) on the same
// terms: none when it overran `limit` and was killed with its process group and reaped; fails with
// "run <program>" when it cannot be started.
Result<std::optional<Ran>> run_argv(const std::vector<std::string>& argv,
                                    const std::optional<std::filesystem::path>& directory,
                                    std::chrono::milliseconds limit);

}  // namespace vornalith::client::desktop
