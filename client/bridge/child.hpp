// A child process with pipes on its standard input and output and the parent's standard error.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace vornalith::bridge {

struct ChildProcess {
  pid_t pid = -1;
  // The write end of the child's standard input and the read end of its standard output; both
  // close on exec so that no later child keeps this one's pipes open.
  int input = -1;
  int output = -1;
};

// Starts `program` with `args` (without the program name). The error is the system's message.
vornalith::Result<ChildProcess> spawn_child(const std::filesystem::path& program,
                                            const std::vector<std::string>& args);

// Waits for the child and returns the failure text of its status ("exit status: 1",
// "signal: 9 (SIGKILL)"), or an empty text when it exited with status 0; an error when waiting
// itself failed.
vornalith::Result<std::string> wait_child(pid_t pid);

}  // namespace vornalith::bridge
