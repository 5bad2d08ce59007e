#include "client-log/reporter.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "base/thread.hpp"
#include "client-log/detail/fd_io.hpp"
#include "client-log/log_file.hpp"

namespace vornalith::client_log {
namespace fs = std::filesystem;

namespace {

using detail::flock_retrying;
using detail::write_all;

constexpr mode_t kReportMode = 0600;

thread_local bool sending_flag = false;

// An open, locked report file that an upload thread deletes and then closes.
struct ReportFile {
  int fd = -1;
  fs::path path;
};

// Writes the report under its final name, locked before any other process can see the name:
// the file is created without a name and linked in once complete, so another process's
// `send_pending` never finds it unlocked. File systems without unnamed files fall back to a
// ".tmp" name that is renamed once complete.
std::optional<ReportFile> write_report(const fs::path& dir, const std::string& name,
                                       const std::string& text) {
  if (!file::make_private_directories(dir)) return std::nullopt;
  const fs::path final_path = dir / (name + ".jsonl");
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, kReportMode);
  if (fd >= 0) {
    bool name_taken = false;
    if (flock_retrying(fd, LOCK_EX) == 0 && write_all(fd, text)) {
      const std::string self = "/proc/self/fd/" + std::to_string(fd);
      if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, final_path.c_str(), AT_SYMLINK_FOLLOW) == 0)
        return ReportFile{fd, final_path};
      name_taken = errno == EEXIST;
    }
    ::close(fd);
    if (name_taken) return std::nullopt;
  }
  const fs::path tmp_path = dir / (name + ".tmp");
  fd = ::open(tmp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kReportMode);
  if (fd < 0) return std::nullopt;
  if (flock_retrying(fd, LOCK_EX) == 0 && write_all(fd, text) &&
      ::rename(tmp_path.c_str(), final_path.c_str()) == 0)
    return ReportFile{fd, final_path};
  ::unlink(tmp_path.c_str());
  ::close(fd);
  return std::nullopt;
}

// Whether `fd` still is the file named `path` (another sender may have taken and deleted it).
bool still_named(int fd, const fs::path& path) {
  struct stat by_fd {
  }, by_name{};
  if (::fstat(fd, &by_fd) != 0 || ::stat(path.c_str(), &by_name) != 0) return false;
  return by_fd.st_dev == by_name.st_dev && by_fd.st_ino == by_name.st_ino;
}

bool read_all(int fd, std::string& out) {
  char buf[8192];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
}

void curl_global() {
  static const bool done = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)done;
}

size_t discard(char*, size_t size, size_t n, void*) {
  return size * n;
}

}  // namespace

namespace report {

bool sending() {
  return sending_flag;
}

void post(const std::string& endpoint, const std::string& body) {
  curl_global();
  CURL* curl = curl_easy_init();
  if (!curl) return;
  curl_slist* headers = curl_slist_append(nullptr, "content-type: text/plain");
  // Without this, a body over 1 KiB waits up to a second for a "100 Continue" that many servers
  // never send, a second taken from the three that a failing process waits for its report.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(curl, CURLOPT_URL, endpoint.c_str());
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::chrono::milliseconds(kPostTimeout).count()));
  // Signals would be the wrong way to time out on a detached thread of a process that may be
  // crashing.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_perform(curl);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
}

}  // namespace report

namespace detail {

std::vector<fs::path> left_over_reports(const fs::path& reports) {
  std::vector<fs::path> paths;
  std::error_code ec;
  fs::directory_iterator it(reports, ec);
  if (ec) return paths;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    if (path.extension() == ".jsonl" || path.extension() == ".tmp") paths.push_back(path);
  }
  return paths;
}

void send_left_over(const std::vector<fs::path>& paths, const std::string& endpoint) {
  for (const auto& path : paths) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    // A file whose lock is held belongs to a live writer or uploader.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
      ::close(fd);
      continue;
    }
    std::string text;
    const bool read = read_all(fd, text);
    if (!still_named(fd, path) || ::unlink(path.c_str()) != 0) {
      ::close(fd);
      continue;
    }
    // A ".tmp" file is a report whose writing never finished: deleted unsent.
    if (path.extension() == ".jsonl" && read && !text.empty()) report::post(endpoint, text);
    ::close(fd);
  }
}

}  // namespace detail

Reporter::Reporter(std::string_view report_url, std::string_view app,
                   const std::optional<fs::path>& log_directory, std::string session)
    : endpoint_(std::string(report_url) + "?product=" + std::string(app)),
      session_(std::move(session)) {
  if (log_directory) reports_ = *log_directory / "reports";
  curl_global();
}

void Reporter::observe(const Record& record) {
  std::optional<std::string> text;
  std::size_t number = 0;
  {
    std::lock_guard guard(state_mutex_);
    if (record.key && !sending_flag && keys_.size() < kMaxReports && !keys_.contains(*record.key)) {
      keys_.insert(*record.key);
      number = keys_.size();
      std::size_t first = 0;
      std::size_t total = record.line.size();
      for (const auto& line : lines_)
        total += line.size();
      while (first < lines_.size() && total > kReportBytes)
        total -= lines_[first++].size();
      text.emplace();
      text->reserve(total);
      for (std::size_t i = first; i < lines_.size(); ++i)
        *text += lines_[i];
      *text += record.line;
    }
    lines_.push_back(record.line);
    if (lines_.size() > kKeptLines) lines_.pop_front();
  }
  if (!text) return;

  std::optional<ReportFile> file;
  if (reports_) file = write_report(*reports_, session_ + "-" + std::to_string(number), *text);
  {
    std::lock_guard guard(pending_->mutex);
    ++pending_->count;
  }
  const auto done = [](Pending& pending) {
    {
      std::lock_guard guard(pending.mutex);
      --pending.count;
    }
    pending.changed.notify_all();
  };
  auto started = base::spawn_detached(
      kThreadName, [endpoint = endpoint_, text = std::move(*text), file, pending = pending_, done] {
        sending_flag = true;
        report::post(endpoint, text);
        if (file) {
          // Deleted before it is closed, so that its lock keeps other senders away until it is
          // gone.
          ::unlink(file->path.c_str());
          ::close(file->fd);
        }
        done(*pending);
      });
  if (!started.ok()) {
    // The report file, if any, stays for the next start to send; only its lock goes.
    if (file) ::close(file->fd);
    done(*pending_);
  }
}

void Reporter::flush() {
  std::unique_lock lock(pending_->mutex);
  pending_->changed.wait_until(lock, std::chrono::steady_clock::now() + kFlushWait,
                               [&] { return pending_->count == 0; });
}

void Reporter::send_pending() {
  if (!reports_) return;
  std::vector<fs::path> paths = detail::left_over_reports(*reports_);
  if (paths.empty()) return;
  // Without a thread the reports stay for the next start.
  (void)base::spawn_detached(kThreadName, [paths = std::move(paths), endpoint = endpoint_] {
    sending_flag = true;
    detail::send_left_over(paths, endpoint);
  });
}

}  // namespace vornalith::client_log
