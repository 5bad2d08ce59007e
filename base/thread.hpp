// Named threads: the one way the project starts a thread of its own, and the names the log records.
//
// A thread's name is kept in full for the log and given to the kernel cut to its first 15 bytes
// (what `ps` and a debugger show). Starting a thread can fail when the process or the system is
// out of threads or memory; that failure comes back as an Error instead of an exception.
#pragma once

#include <functional>
#include <string>
#include <thread>

#include "base/error.hpp"

namespace vornalith::base {

// Names the calling thread: the full name for the log, the first 15 bytes for the kernel.
void set_thread_name(const std::string& name);

// "main" on the main thread; the name given by set_thread_name; else the kernel's name unless
// it is only inherited from the process; else empty (an unnamed thread).
std::string thread_name();

// Runs `body` on a new thread named `name`. The error says "start thread <name>" with the
// system's reason; `body` has then not run and has been destroyed.
Result<std::thread> spawn_thread(std::string name, std::function<void()> body);

// The same, detached: for work that ends on its own and that nothing joins (it must not touch what
// may be gone by the time it ends).
Result<void> spawn_detached(std::string name, std::function<void()> body);

}  // namespace vornalith::base
