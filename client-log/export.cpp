#include "client-log/export.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <optional>

#include "base/atomic_file.hpp"
#include "client-log/detail/fd_io.hpp"
#include "client-log/log_file.hpp"

namespace vornalith::client_log::file {
namespace fs = std::filesystem;

namespace {

using detail::write_all;

// The years a zip entry's date can hold.
constexpr int kZipFirstYear = 1980;
constexpr int kZipLastYear = 2107;

struct Entry {
  std::string name;
  std::string text;
};

// The export's errors are the system's bare description ("Is a directory").
Error os_error(int err) {
  return Error(std::strerror(err));
}

// Reads `path` into `out`; false with `err` set when it cannot, err ENOENT for a missing file.
bool read_file(const fs::path& path, std::string& out, int& err) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    err = errno;
    return false;
  }
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      ::close(fd);
      return false;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return true;
}

std::string_view trim_end(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || (s.back() >= '\t' && s.back() <= '\r')))
    s.remove_suffix(1);
  return s;
}

// The time whose local broken-down form shows the export's UTC time: the zip format stores a
// local date and time, and the archive writer fills it from the local time zone.
time_t zip_time(std::chrono::system_clock::time_point now) {
  const time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  const int year = tm.tm_year + 1900;
  if (year < kZipFirstYear || year > kZipLastYear) tm = std::tm{.tm_mday = 1, .tm_year = 80};
  tm.tm_isdst = -1;
  return mktime(&tm);
}

struct ArchiveDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};

std::optional<Error> write_zip(int fd, const std::vector<Entry>& entries, time_t mtime) {
  std::unique_ptr<archive, ArchiveDeleter> a(archive_write_new());
  if (!a) return Error("cannot create the zip writer");
  const auto failed = [&] {
    return Error(archive_error_string(a.get()) ? archive_error_string(a.get())
                                               : "zip writer failed");
  };
  if (archive_write_set_format_zip(a.get()) != ARCHIVE_OK ||
      archive_write_set_options(a.get(), "zip:compression=deflate") != ARCHIVE_OK ||
      archive_write_open_fd(a.get(), fd) != ARCHIVE_OK)
    return failed();
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0600);
    archive_entry_set_size(entry, static_cast<la_int64_t>(e.text.size()));
    archive_entry_set_mtime(entry, mtime, 0);
    const bool ok = archive_write_header(a.get(), entry) == ARCHIVE_OK &&
                    archive_write_data(a.get(), e.text.data(), e.text.size()) ==
                        static_cast<la_ssize_t>(e.text.size());
    archive_entry_free(entry);
    if (!ok) return failed();
  }
  if (archive_write_close(a.get()) != ARCHIVE_OK) return failed();
  return std::nullopt;
}

}  // namespace

Result<std::vector<std::string>> export_logs(const fs::path& directory,
                                             const std::vector<std::string>& names,
                                             std::string_view own_file,
                                             std::string_view startup_line,
                                             const fs::path& destination) {
  std::vector<Entry> entries;
  for (const auto& name : names) {
    const fs::path path = directory / name;
    const bool own = name == own_file;
    std::optional<std::string> text;
    std::string_view skip;
    if (own) {
      text = std::string(startup_line);
      skip = trim_end(startup_line);
    }
    for (const fs::path& generation : {rotated(path, 2), rotated(path, 1), path}) {
      std::string content;
      int err = 0;
      if (!read_file(generation, content, err)) {
        if (err == ENOENT) continue;
        return os_error(err);
      }
      if (!text) text.emplace();
      std::string_view rest = content;
      while (!rest.empty()) {
        const std::size_t nl = rest.find('\n');
        const std::string_view piece = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (piece.empty() || (own && piece == skip)) continue;
        *text += piece;
        *text += '\n';
      }
    }
    if (text) entries.push_back({name, std::move(*text)});
  }

  // A private file beside the destination, renamed over it once complete: the logs inside are
  // private, and a failure must not leave a half-written export in the destination's place.
  auto file = base::AtomicFile::create(destination, {.mode = 0600});
  if (!file.ok()) return os_error(file.error().os_code());
  std::optional<Error> failure;
  if (names.size() == 1) {
    if (!entries.empty()) {
      if (auto written = file.value().write(entries.front().text); !written.ok()) {
        failure = os_error(written.error().os_code());
      }
    }
  } else {
    failure = write_zip(file.value().fd(), entries, zip_time(std::chrono::system_clock::now()));
  }
  if (failure) return *failure;
  if (auto committed = file.value().commit(); !committed.ok()) {
    return os_error(committed.error().os_code());
  }
  std::vector<std::string> written;
  for (auto& e : entries)
    written.push_back(std::move(e.name));
  return written;
}

}  // namespace vornalith::client_log::file
