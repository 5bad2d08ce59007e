// The one way the project replaces a file: readers see the old contents or the new, never a part,
// also after a power cut.
//
// The data goes to a new file beside the target (created with O_EXCL under a name no other writer
// uses, with the given mode less the umask), which is synced, renamed onto the target and whose
// folder is synced so that the rename itself is kept. On any failure, and when an AtomicFile goes
// without being committed, the new file is removed and the target is as it was. Blocking; safe
// from several threads and processes at once (the last rename wins, or with kKeep the first).
// Errors are the system's (os_error, whose os_code() tells the number) without context.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "base/error.hpp"

namespace vornalith::base {

enum class Existing {
  kReplace,  // a file already at the path is replaced
  kKeep,     // a file already at the path is kept: the commit fails with EEXIST
};

struct AtomicWrite {
  mode_t mode = 0600;
  Existing existing = Existing::kReplace;
  // Creates the missing folders above the file (with the process's default mode).
  bool make_folders = false;
};

// A file being written in place of `path`: write to fd(), then commit().
class AtomicFile {
 public:
  [[nodiscard]] static Result<AtomicFile> create(const std::filesystem::path& path,
                                                 AtomicWrite how = {});
  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&&) = delete;
  // Removes the new file unless it was committed.
  ~AtomicFile();

  int fd() const { return fd_; }
  const std::filesystem::path& temporary_path() const { return temporary_; }
  // Writes all of `data`, retrying partial and interrupted writes.
  Result<void> write(std::string_view data);
  // Syncs, closes and renames the new file onto the path, then syncs the folder. Once only.
  Result<void> commit();

 private:
  AtomicFile(std::filesystem::path path, std::filesystem::path temporary, int fd, Existing existing)
      : path_(std::move(path)), temporary_(std::move(temporary)), fd_(fd), existing_(existing) {}

  std::filesystem::path path_;
  std::filesystem::path temporary_;
  int fd_ = -1;
  Existing existing_ = Existing::kReplace;
  bool done_ = false;
};

// Writes `data` as the file at `path` through an AtomicFile.
Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view data,
                                   AtomicWrite how = {});

// Syncs the folder `folder` (empty: the working folder), so that a rename or a new entry in it is
// kept; errors are ignored.
void sync_folder(const std::filesystem::path& folder);

}  // namespace vornalith::base
