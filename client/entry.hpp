// The program entry of `vornalith`: one parsed command line, one run of the dispatch on the
// asynchronous runtime, one exit status.
#pragma once

#include <string>
#include <vector>

#include "client/parts.hpp"

namespace vornalith::client {

// Parses `arguments` (without the program name), starts diagnostics, runs the dispatch with
// `parts` and returns the process's exit status: 0 after help or version, 2 after a usage error,
// the dispatch's status, or 1 after an error (printed on standard error after "Error: ").
int main_with(const std::vector<std::string>& arguments, Parts& parts);

}  // namespace vornalith::client
