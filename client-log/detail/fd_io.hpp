// Small file-descriptor helpers shared by the log file, the crash reporter and the export.
#pragma once

#include <string_view>

namespace vornalith::client_log::detail {

// Writes all of `data`, retrying interrupted and partial writes; false on any other failure
// (errno tells which).
bool write_all(int fd, std::string_view data);

// flock(2), retried while a signal interrupts it.
int flock_retrying(int fd, int op);

}  // namespace vornalith::client_log::detail
