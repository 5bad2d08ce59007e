#include "client-log/client_log.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include "client-log/export.hpp"
#include "client-log/panic.hpp"
#include "client-log/system.hpp"

namespace vornalith::client_log {
namespace {

// A fatal signal's note beside the log file ("desktop.crash" beside "desktop.jsonl").
constexpr const char* kCrashNoteExtension = ".crash";

// A release of this number is a development build: it sends no crash reports.
constexpr std::string_view kDevelopmentRelease = "0.0.0";

struct Logger {
  std::string session;
  Record startup;
  std::optional<std::filesystem::path> directory;
  std::unique_ptr<LogFile> log_file;
  std::unique_ptr<Reporter> reporter;
  std::string app;
  std::string version;
  std::string role;
  std::string file;
  std::vector<std::string> logs;

  Record record(Level level, std::string_view scope, std::string_view message,
                std::string_view source, Value::Object fields) const {
    return record::record(level, scope, message, source, std::move(fields), version, session);
  }
};

// Built once, never replaced or torn down: threads may still log while the process exits.
std::atomic<Logger*> logger{nullptr};
std::mutex init_mutex;

thread_local int write_depth = 0;

struct Writing {
  Writing() { ++write_depth; }
  ~Writing() { --write_depth; }
  Writing(const Writing&) = delete;
  Writing& operator=(const Writing&) = delete;
};

bool reports_on(std::string_view version) {
  return version.substr(0, version.find('+')) != kDevelopmentRelease;
}

std::unique_ptr<Logger> start(Options& options) {
  auto out = std::make_unique<Logger>();
  out->session = record::id();
  Value::Object fields = system::startup(options.app, options.version);
  for (auto& [key, value] : options.fields)
    fields.insert_or_assign(key, std::move(value));
  out->directory = options.directory;
  if (options.directory) out->log_file = LogFile::open(*options.directory / options.file);
  out->startup = record::record(kInfo, "app", "Session started.", options.role, std::move(fields),
                                options.version, out->session);
  if (reports_on(options.version) && !options.report_url.empty())
    out->reporter = std::make_unique<Reporter>(options.report_url, options.app, options.directory,
                                               out->session);
  out->app = std::move(options.app);
  out->version = std::move(options.version);
  out->role = std::move(options.role);
  out->file = std::move(options.file);
  out->logs = std::move(options.logs);
  return out;
}

}  // namespace

void init(Options options) {
  Logger* built = nullptr;
  {
    std::lock_guard guard(init_mutex);
    if (logger.load()) return;
    built = start(options).release();
    logger.store(built);
  }
  if (built->log_file) built->log_file->append(built->startup.line);
  if (built->reporter) built->reporter->observe(built->startup);
  if (built->directory) {
    const auto note = *built->directory /
                      (std::filesystem::path(built->file).stem().string() + kCrashNoteExtension);
    detail::record_crash_note(note);
    detail::set_crash_note(note);
  }
  record_panics();
  if (built->reporter) built->reporter->send_pending();
}

bool started() {
  return logger.load() != nullptr;
}

void write(Level level, std::string_view scope, std::string_view message,
           std::optional<std::string_view> location, Value::Object fields) {
  Logger* l = logger.load();
  if (!l) return;
  const Writing writing;
  std::string source = l->role;
  if (location) {
    source += ' ';
    source += *location;
  }
  const Record r = l->record(level, scope, message, source, std::move(fields));
  if (l->log_file) l->log_file->append(r.line);
  if (l->reporter) l->reporter->observe(r);
}

void log(Level level, std::string_view scope, std::string_view message, const Value& fields,
         Location location) {
  if (!started()) return;
  const std::string where = std::string(location.file) + ":" + std::to_string(location.line);
  write(level, scope, message, where, is_object(fields) ? fields.object() : Value::Object{});
}

void flush() {
  if (Logger* l = logger.load(); l && l->reporter) l->reporter->flush();
}

Result<std::vector<std::string>> export_logs(const std::filesystem::path& path) {
  Logger* l = logger.load();
  if (!l) return Error("The log is not open.");
  if (!l->directory) return Error("This platform has no log directory.");
  std::vector<std::string> names = l->logs;
  if (names.empty()) names.push_back(l->file);
  auto written = file::export_logs(*l->directory, names, l->file, l->startup.line, path);
  if (written)
    write(kInfo, "app", "Logs exported.", std::nullopt,
          Value::Object{{"count", Value(written.value().size())}});
  return written;
}

std::string export_file_name() {
  Logger* l = logger.load();
  const auto stamp = record::file_stamp(std::chrono::system_clock::now());
  if (!l) return "app-logs-" + stamp + ".jsonl";
  return l->app + "-logs-" + stamp + (l->logs.size() >= 2 ? ".zip" : ".jsonl");
}

namespace detail {

Reporter* reporter() {
  Logger* l = logger.load();
  return l ? l->reporter.get() : nullptr;
}

bool writing() {
  return write_depth > 0;
}

}  // namespace detail
}  // namespace vornalith::client_log
