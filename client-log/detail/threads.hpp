// Thread names as the log records them.
#pragma once

#include <string>

namespace vornalith::client_log::detail {

// Names the calling thread: the full name for the log, the first 15 bytes for the kernel.
void set_thread_name(const std::string& name);

// "main" on the main thread; the name given by set_thread_name; else the kernel's name unless
// it is only inherited from the process; else empty (an unnamed thread).
std::string thread_name();

}  // namespace vornalith::client_log::detail
