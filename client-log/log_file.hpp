// The per-user log directory, one program's JSON Lines file, and its rotation.
//
// Appends are serialised by a mutex within the process and by an exclusive advisory lock on the
// log's lock file between processes, so concurrent writers never interleave lines and a rotation
// never loses one. Nothing here reports an error: a failure costs the line or the rotation.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vornalith::client_log {

namespace file {

// Past this size a log file is rotated before the next line is appended to it.
inline constexpr std::uintmax_t kRotateBytes = 1'048'576;

// XDG_STATE_HOME or HOME/.local/state, then `app` in lower case, then "logs"; nothing when
// neither variable is set and non-empty.
std::optional<std::filesystem::path> directory(std::string_view app);

// Generation `n` of `path`: "desktop.jsonl" gives "desktop.1.jsonl", "notes" gives "notes.1".
std::filesystem::path rotated(const std::filesystem::path& path, int n);

// Generation 1 becomes 2 and the file becomes generation 1; failures are ignored.
void rotate(const std::filesystem::path& path);

// Creates `dir` and its missing ancestors with mode 0700 (existing ones keep their mode).
bool make_private_directories(const std::filesystem::path& dir);

}  // namespace file

class LogFile {
 public:
  // Creates the directory of `path` and opens its lock file; nothing when either fails.
  static std::unique_ptr<LogFile> open(std::filesystem::path path);

  LogFile(std::filesystem::path path, int lock_fd) : path_(std::move(path)), lock_fd_(lock_fd) {}
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  ~LogFile();

  const std::filesystem::path& path() const { return path_; }

  // Appends one whole line (the caller includes its "\n"), rotating first when the file would
  // grow past kRotateBytes. Blocks while another process holds the lock file.
  void append(std::string_view line);

 private:
  std::filesystem::path path_;
  std::mutex mutex_;
  int lock_fd_ = -1;
};

}  // namespace vornalith::client_log
