#include "base/atomic_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>

namespace vornalith::base {
namespace {

namespace fs = std::filesystem;

// Names tried for the new file before giving up: each is random, so a clash means another writer
// holds that very name.
constexpr int kNameAttempts = 16;

std::string temporary_suffix() {
  thread_local std::mt19937_64 random{std::random_device{}()};
  return ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(random() & 0xffffffffu);
}

}  // namespace

void sync_folder(const fs::path& folder) {
  int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
}

Result<AtomicFile> AtomicFile::create(const fs::path& path, AtomicWrite how) {
  const fs::path folder = path.parent_path();
  if (how.make_folders && !folder.empty()) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return os_error(ec);
  }
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    fs::path temporary = path;
    temporary += temporary_suffix();
    int fd =
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, how.mode);
    if (fd >= 0) return AtomicFile(path, std::move(temporary), fd, how.existing);
    if (errno != EEXIST) return os_error(errno);
  }
  return os_error(EEXIST);
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : path_(std::move(other.path_)),
      temporary_(std::move(other.temporary_)),
      fd_(other.fd_),
      existing_(other.existing_),
      done_(other.done_) {
  other.fd_ = -1;
  other.done_ = true;
}

AtomicFile::~AtomicFile() {
  if (done_) return;
  if (fd_ >= 0) ::close(fd_);
  ::unlink(temporary_.c_str());
}

Result<void> AtomicFile::write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> AtomicFile::commit() {
  int error = 0;
  if (::fsync(fd_) != 0) error = errno;
  if (::close(fd_) != 0 && error == 0) error = errno;
  fd_ = -1;
  if (error == 0) {
    int renamed = existing_ == Existing::kKeep ? ::renameat2(AT_FDCWD, temporary_.c_str(), AT_FDCWD,
                                                             path_.c_str(), RENAME_NOREPLACE)
                                               : ::rename(temporary_.c_str(), path_.c_str());
    if (renamed != 0) error = errno;
  }
  if (error != 0) return os_error(error);  // the destructor removes the new file
  done_ = true;
  // The rename itself reaches the disk with the folder.
  sync_folder(path_.parent_path());
  return {};
}

Result<void> write_file_atomically(const fs::path& path, std::string_view data, AtomicWrite how) {
  auto file = AtomicFile::create(path, how);
  if (!file.ok()) return file.error();
  if (auto written = file.value().write(data); !written.ok()) return written;
  return file.value().commit();
}

}  // namespace vornalith::base
