// Installed releases side by side in <local data directory>/vornalith/versions, the install lock
// beside them, and the commands `vornalith` and `kest` in ~/.local/bin as links into one release.
//
// A release directory appears only by the rename that ends a successful unpack, so its presence
// means it passed its checks. Every call blocks on the file system (and `runs` on the new
// programs), so the service calls them off its runtime. Changes to the versions directory and to
// the command links happen under the install lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "client-log/error.hpp"

namespace vornalith::client::update {

// How long the new programs may take to print their versions.
inline constexpr std::chrono::seconds kTrialRunLimit{30};
// What an archive may unpack to, in bytes and in entries: far above a release.
inline constexpr std::uint64_t kUnpackedSizeLimit = 2ull * 1024 * 1024 * 1024;
inline constexpr std::size_t kEntryLimit = 10'000;
// The programs of a release.
inline constexpr std::string_view kPrograms[] = {"vornalith", "vornalith-bridge", "kest"};
// The commands linked into ~/.local/bin, in this order.
inline constexpr std::string_view kCommands[] = {"vornalith", "kest"};

// The exclusive install lock, held until destroyed.
class Lock {
 public:
  explicit Lock(int fd) : fd_(fd) {}
  Lock(Lock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Lock& operator=(Lock&&) = delete;
  ~Lock();

 private:
  int fd_ = -1;
};

// <local data directory>/vornalith/versions; "no local data directory" without one.
Result<std::filesystem::path> versions();

// Takes the install lock without waiting: "another update is running" when another process holds
// it, "lock the install directory" over any other failure.
Result<Lock> lock();

// Waits until no process holds the install lock. Blocks its thread.
[[nodiscard]] std::optional<Error> settled();

// `release` with ".rejected" appended to its last component.
std::filesystem::path rejected(const std::filesystem::path& release);

// Unpacks the zip archive read from `archive` (a readable, seekable descriptor) as release
// `version`, checks it and renames it into place; returns its directory. A directory already there
// is returned as it is, unread and unchecked. Nothing half-unpacked stays behind.
Result<std::filesystem::path> unpack(int archive, const std::string& version);

// Walks `directory` without following links: fails on the first link or unreadable entry.
[[nodiscard]] std::optional<Error> verify(const std::filesystem::path& directory);

// The release's own programs run here: "vornalith --version" names `version`, and
// "vornalith-bridge --version" succeeds.
[[nodiscard]] std::optional<Error> runs(const std::filesystem::path& directory,
                                        const std::string& version);

// Replaces the release by its empty ".rejected" mark. Never fails.
void reject(const std::filesystem::path& release);

// Removes everything in the versions directory but `keep` and the running release.
[[nodiscard]] std::optional<Error> prune(const std::filesystem::path& keep);

// Whether `directory` is a release inside the versions directory.
Result<bool> installed(const std::filesystem::path& directory);

// Points the commands at `directory`'s programs when it is an installed release (else does
// nothing). The caller holds the install lock.
[[nodiscard]] std::optional<Error> link_to(const std::filesystem::path& directory);

// `link_to` the running executable's release, under the install lock. While another process holds
// the lock (an update, whose own end sets the links), it does nothing.
[[nodiscard]] std::optional<Error> link();

// `vornalith install [ARCHIVE]`: installs the archive (which must hold this very version) or the
// running release, links the commands to it and prints its `vornalith`'s path.
[[nodiscard]] std::optional<Error> install(const std::optional<std::filesystem::path>& archive);

// `vornalith verify DIRECTORY`: `verify` and a line saying what was checked.
[[nodiscard]] std::optional<Error> verify_release(const std::filesystem::path& directory);

}  // namespace vornalith::client::update
