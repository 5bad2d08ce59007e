// How the client programs start and use the structured log, so that every program names its
// log, its release and its errors the same way.
//
// `init` is called once by each program's entry point before anything is logged. None of these
// calls fails its caller except `export_logs`, whose error the caller prints. Thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "client-log/client_log.hpp"

namespace vornalith::diagnostics {

inline constexpr std::string_view kApp = "vornalith";
inline constexpr std::string_view kErrorName = "NativeError";

// The build id (eight lower-case hexadecimal digits) and the crash report host, both settings of
// the build; an empty host means no crash report is uploaded.
std::string_view build_id();
std::string_view report_host();

// The log file of a component: "kest.jsonl" for "cli", "bridge.jsonl" for "bridge",
// "desktop.jsonl" otherwise.
std::string_view log_file_name(std::string_view component);

// Starts the log for `component` ("cli", "service" or "bridge") at release version+build id.
void init(std::string_view component, std::string_view version);

// Records `error` at level error in area `area` with `message` (a capitalised sentence).
void failure(std::string_view area, std::string_view message, const Error& error,
             client_log::Location location = client_log::Location(__builtin_FILE(),
                                                                  __builtin_LINE()));

// Records the error that ends the program as a critical "Process failed." and waits for its crash
// report; returns, so that the caller prints the error and exits.
void fatal(const Error& error,
           client_log::Location location = client_log::Location(__builtin_FILE(),
                                                                __builtin_LINE()));

// Writes the logs to `path`, or to the default export file name; returns the path written.
// (`export` itself is a C++ keyword.)
Result<std::filesystem::path> export_logs(
    const std::optional<std::filesystem::path>& path = std::nullopt);

}  // namespace vornalith::diagnostics
