// Stack traces for the panic hook (installed by `client_log::record_panics`).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vornalith::client_log::detail {

// Frames after the last one found among this many are kept whole.
inline constexpr int kPanicFrameWindow = 30;

// The calling thread's stack, one "   N: function" line per frame, each followed by an indented
// "at module+offset" line when the frame's module is known.
std::string capture_stack();

// `trace` from the frame after the last fault-machinery frame among the first kPanicFrameWindow
// frames (the hook, the runtime's terminate path, the signal trampoline, abort); whole when none
// of them is one.
std::string trim_stack(std::string_view trace);

}  // namespace vornalith::client_log::detail

namespace vornalith::client_log::detail {
// The hook itself (installed by record_panics).
void panic_record(const std::string& message);
void panic_terminate();
// Where a fatal signal leaves its note (the signal and the raw frames) for the next start.
void set_crash_note(const std::filesystem::path& path);
// Writes the "Panic." record of a note left by an earlier run, then removes the note.
void record_crash_note(const std::filesystem::path& path);
}  // namespace vornalith::client_log::detail
