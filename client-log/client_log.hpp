// The process-wide structured log of the client programs: one redacted JSON Lines file per
// program, rotated at 1 MiB, with crash reports for critical records and export of all logs.
//
// `init` builds the logger once; before it every call here does nothing. Any thread may call any
// function. Logging never fails its caller: file, lock and upload failures lose only the line,
// file or report concerned. A call blocks at most on the log's file lock (held by another
// process for one append), except `flush`, which waits up to three seconds for uploads.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "client-log/log_file.hpp"
#include "client-log/record.hpp"
#include "client-log/reporter.hpp"
#include "client-log/value.hpp"

namespace vornalith::client_log {

// The place of a call, captured by a default argument at the call site:
// `Location location = Location(__builtin_FILE(), __builtin_LINE())` (std::source_location is
// not available with every compiler the project builds with).
struct Location {
  constexpr Location(const char* file, unsigned line) : file(file), line(line) {}
  const char* file;
  unsigned line;
};

struct Options {
  // Absent: no log file and no report files.
  std::optional<std::filesystem::path> directory;
  std::string app;      // "vornalith": directory name, product, export name, report product
  std::string version;  // release number, "+", build id
  std::string role;     // "cli", "service" or "bridge": the source of every record
  std::string file;     // this program's log file name, such as "desktop.jsonl"
  std::vector<std::string> logs;  // every log an export gathers, in order
  Value::Object fields;           // extra fields of the start-up record
  // Where crash reports go: "https://" + report host + "/v1/reports". Empty: no uploads.
  std::string report_url;
};

// Builds the logger; only the first call in a process has an effect.
void init(Options options);

// Whether `init` has built the logger.
bool started();

// Records an event; `fields` counts only when it is an object.
void log(Level level, std::string_view scope, std::string_view message, const Value& fields,
         Location location);
void write(Level level, std::string_view scope, std::string_view message,
           std::optional<std::string_view> location, Value::Object fields);

inline void critical(std::string_view scope, std::string_view message, const Value& fields = {},
                     Location location = Location(__builtin_FILE(), __builtin_LINE())) {
  log(kCritical, scope, message, fields, location);
}
inline void error(std::string_view scope, std::string_view message, const Value& fields = {},
                  Location location = Location(__builtin_FILE(), __builtin_LINE())) {
  log(kError, scope, message, fields, location);
}
inline void warn(std::string_view scope, std::string_view message, const Value& fields = {},
                 Location location = Location(__builtin_FILE(), __builtin_LINE())) {
  log(kWarn, scope, message, fields, location);
}
inline void info(std::string_view scope, std::string_view message, const Value& fields = {},
                 Location location = Location(__builtin_FILE(), __builtin_LINE())) {
  log(kInfo, scope, message, fields, location);
}

// Waits for this process's report uploads, at most Reporter::kFlushWait.
void flush();

// Writes every configured log into `path`: a zip archive of one entry per log, or the plain
// JSON Lines text when one log is configured. Returns the entry names and records
// "Logs exported.". (`export` itself is a C++ keyword.)
Result<std::vector<std::string>> export_logs(const std::filesystem::path& path);

// "{app}-logs-{stamp}.{zip|jsonl}" in the current directory.
std::string export_file_name();

// The panic hook: an uncaught exception writes a critical "Panic." record with a trimmed stack
// trace, waits for the crash report, then runs the hook installed before. A fatal signal, which
// may strike where nothing but write(2) is safe, leaves a note beside the log file instead; the
// next start of the program writes its "Panic." record (and so its crash report).
void record_panics();

namespace detail {
// The reporter of the built logger, or nullptr (for the panic hook).
Reporter* reporter();
// True while the calling thread is inside `write` (a fatal signal there must not log again).
bool writing();
}  // namespace detail

}  // namespace vornalith::client_log
