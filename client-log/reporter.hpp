// Crash reports: for each new kind of critical record, the last lines of this process's log and
// the critical line, kept in a report file and posted as text/plain on a detached thread.
//
// `observe` is called for every record, from any thread; it blocks only on the report file's
// lock and never on the network. Reports left by earlier runs of any program sharing the log
// directory are posted by `send_pending`. Nothing here reports an error to anyone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "client-log/record.hpp"

namespace vornalith::client_log {

class Reporter {
 public:
  static constexpr std::size_t kMaxReports = 10;
  static constexpr std::size_t kKeptLines = 50;
  static constexpr std::size_t kReportBytes = 60'000;
  static constexpr std::chrono::seconds kFlushWait{3};
  // The kernel keeps at most 15 bytes of a thread's name; the full name is what the log records.
  static constexpr const char* kThreadName = "client-log-report";

  // `report_url` is the endpoint without its query; reports go to "{report_url}?product={app}".
  // Report files live in "{log_directory}/reports" when a log directory is given.
  Reporter(std::string_view report_url, std::string_view app,
           const std::optional<std::filesystem::path>& log_directory, std::string session);

  const std::string& endpoint() const { return endpoint_; }

  void observe(const Record& record);

  // Waits until no upload of this process is in flight, at most kFlushWait.
  void flush();

  // Posts, on one detached thread, the reports that earlier runs left in the report directory.
  void send_pending();

 private:
  struct Pending {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t count = 0;
  };

  std::string endpoint_;
  std::string session_;
  std::optional<std::filesystem::path> reports_;
  std::shared_ptr<Pending> pending_ = std::make_shared<Pending>();

  std::mutex state_mutex_;
  std::deque<std::string> lines_;
  std::set<std::string> keys_;
};

namespace report {

// Upper bound for one whole upload: connection, request and answer.
inline constexpr std::chrono::seconds kPostTimeout{10};

// One blocking POST of `body` as text/plain; every outcome is ignored.
void post(const std::string& endpoint, const std::string& body);

// True on a thread that uploads reports: its critical records make no report.
bool sending();

}  // namespace report

namespace detail {
// The report files (".jsonl" and ".tmp") of `reports`, in listing order.
std::vector<std::filesystem::path> left_over_reports(const std::filesystem::path& reports);
// The body of send_pending's thread: posts each complete report that no live process holds and
// deletes it; an unfinished ".tmp" report is deleted unsent.
void send_left_over(const std::vector<std::filesystem::path>& paths, const std::string& endpoint);
}  // namespace detail
}  // namespace vornalith::client_log
