// Export of the logs of every program on this machine into one file for a problem report.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace vornalith::client_log::file {

// Gathers each of `names` from `directory` (generation 2, generation 1, then the current file,
// non-empty lines only) and writes them to `destination`: a zip archive with one deflated entry
// per log that has any file, or, for a single name, its plain text. The log named `own_file`
// begins with `startup_line` and leaves out other copies of it. The destination is written to
// a private temporary file beside it and renamed over it, so a failed export leaves it untouched.
// Returns the entry names in order.
Result<std::vector<std::string>> export_logs(const std::filesystem::path& directory,
                                             const std::vector<std::string>& names,
                                             std::string_view own_file,
                                             std::string_view startup_line,
                                             const std::filesystem::path& destination);

}  // namespace vornalith::client_log::file
