#include "client-log/log_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "client-log/detail/fd_io.hpp"
#include "client-log/detail/utf8.hpp"

namespace vornalith::client_log {
namespace fs = std::filesystem;

namespace {

using detail::flock_retrying;
using detail::write_all;

constexpr mode_t kDirectoryMode = 0700;
constexpr mode_t kFileMode = 0600;

}  // namespace

namespace file {

std::optional<fs::path> directory(std::string_view app) {
  fs::path base;
  const char* state = std::getenv("XDG_STATE_HOME");
  const char* home = std::getenv("HOME");
  if (state && *state) {
    base = state;
  } else if (home && *home) {
    base = fs::path(home) / ".local/state";
  } else {
    return std::nullopt;
  }
  std::string name(app);
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return base / name / "logs";
}

fs::path rotated(const fs::path& path, int n) {
  const std::string name = detail::valid_utf8(path.filename().string());
  const std::size_t dot = name.rfind('.');
  std::string out;
  if (dot == std::string::npos || dot == 0) {
    out = name + "." + std::to_string(n);
  } else {
    out = name.substr(0, dot) + "." + std::to_string(n) + name.substr(dot);
  }
  return path.parent_path() / out;
}

void rotate(const fs::path& path) {
  ::rename(rotated(path, 1).c_str(), rotated(path, 2).c_str());
  ::rename(path.c_str(), rotated(path, 1).c_str());
}

bool make_private_directories(const fs::path& dir) {
  if (dir.empty()) return false;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  const fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir && !make_private_directories(parent)) return false;
  if (::mkdir(dir.c_str(), kDirectoryMode) == 0) return true;
  return errno == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace file

std::unique_ptr<LogFile> LogFile::open(fs::path path) {
  if (!file::make_private_directories(path.parent_path())) return nullptr;
  fs::path lock = path;
  lock.replace_extension("lock");
  const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kFileMode);
  if (fd < 0) return nullptr;
  return std::make_unique<LogFile>(std::move(path), fd);
}

LogFile::~LogFile() {
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

void LogFile::append(std::string_view line) {
  std::lock_guard guard(mutex_);
  if (flock_retrying(lock_fd_, LOCK_EX) != 0) return;
  struct stat st {};
  if (::stat(path_.c_str(), &st) == 0 && st.st_size != 0 &&
      static_cast<std::uintmax_t>(st.st_size) + line.size() > file::kRotateBytes)
    file::rotate(path_);
  // Opened afresh for every line so that a rotation by another process is always seen.
  const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kFileMode);
  if (fd >= 0) {
    write_all(fd, line);
    ::close(fd);
  }
  flock_retrying(lock_fd_, LOCK_UN);
}

}  // namespace vornalith::client_log
