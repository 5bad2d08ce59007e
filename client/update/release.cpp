#include "client/update/release.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

#include "client/cli.hpp"
#include "client/desktop/shell.hpp"
#include "client/detail/text.hpp"
#include "client/service.hpp"
#include "client/update/catalog.hpp"
#include "proto/json/utf8.hpp"

namespace vornalith::client::update {

namespace fs = std::filesystem;

namespace {

constexpr mode_t kProgramMode = 0755;
constexpr mode_t kFileMode = 0644;
constexpr mode_t kDirectoryMode = 0755;
constexpr std::size_t kChunk = 64 * 1024;

Error os_error(int code, const std::string& what) {
  return detail::os_error(code).context(what);
}

void print_out(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void remove_tree(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// The lock file, opened for writing, created when absent and truncated.
Result<int> lock_file() {
  auto dir = versions();
  if (!dir.ok()) return dir.error();
  const fs::path parent = dir.value().parent_path();
  if (parent.empty()) return Error("the install directory");
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return detail::os_error(ec).context("create " + parent.string());
  const fs::path path = parent / "update.lock";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return os_error(errno, "open " + path.string());
  return fd;
}

// One entry's path inside the release, split into its components; none for a path that would
// leave it (absolute, "..", empty).
std::optional<std::vector<std::string>> inside(std::string_view name) {
  if (name.empty() || name.front() == '/') return std::nullopt;
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(start, end - start);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = end + 1;
  }
  if (parts.empty()) return std::nullopt;
  return parts;
}

// Opens (creating when `create`) each directory of `parts` below `root`, never through a link.
Result<int> open_directories(int root, const std::vector<std::string>& parts, std::size_t count) {
  int at = ::dup(root);
  if (at < 0) return detail::os_error(errno);
  for (std::size_t i = 0; i < count; ++i) {
    if (::mkdirat(at, parts[i].c_str(), kDirectoryMode) != 0 && errno != EEXIST) {
      const int code = errno;
      ::close(at);
      return detail::os_error(code);
    }
    const int next =
        ::openat(at, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int code = errno;
    ::close(at);
    if (next < 0) return detail::os_error(code);
    at = next;
  }
  return at;
}

// Extracts every entry below `root`: regular files and directories only, each inside the release,
// files created anew (never through anything already there) with their modes masked.
std::optional<Error> extract(int archive_fd, const fs::path& root) {
  if (::lseek(archive_fd, 0, SEEK_SET) < 0) return detail::os_error(errno);
  std::unique_ptr<archive, decltype(&archive_read_free)> reader(archive_read_new(),
                                                                &archive_read_free);
  archive_read_support_format_zip(reader.get());
  if (archive_read_open_fd(reader.get(), archive_fd, kChunk) != ARCHIVE_OK) {
    return Error(archive_error_string(reader.get()) ? archive_error_string(reader.get())
                                                    : "not a zip archive");
  }
  const int root_fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (root_fd < 0) return detail::os_error(errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } root_closer{root_fd};

  std::uint64_t total = 0;
  std::size_t entries = 0;
  std::vector<char> buffer(kChunk);
  for (;;) {
    archive_entry* entry = nullptr;
    const int next = archive_read_next_header(reader.get(), &entry);
    if (next == ARCHIVE_EOF) break;
    if (next < ARCHIVE_WARN) return Error(archive_error_string(reader.get()));
    if (++entries > kEntryLimit) {
      return Error("the archive holds more than " + std::to_string(kEntryLimit) + " entries");
    }
    const char* raw = archive_entry_pathname(entry);
    const std::string name = raw ? raw : "";
    const auto parts = inside(name);
    if (!parts) return Error("the archive's entry " + debug_quoted(name) + " leaves the release");
    if (archive_entry_hardlink(entry) != nullptr || archive_entry_symlink(entry) != nullptr) {
      return Error("the archive holds a link, " + name);
    }
    const mode_t type = archive_entry_filetype(entry);
    if (type == AE_IFDIR) {
      auto dir = open_directories(root_fd, *parts, parts->size());
      if (!dir.ok()) return dir.error().context(name);
      ::close(dir.value());
      continue;
    }
    if (type != AE_IFREG) return Error("the archive's entry " + debug_quoted(name) + " is no file");
    auto dir = open_directories(root_fd, *parts, parts->size() - 1);
    if (!dir.ok()) return dir.error().context(name);
    const mode_t mode = (archive_entry_perm(entry) & 0111) ? kProgramMode : kFileMode;
    const int file = ::openat(dir.value(), parts->back().c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    const int open_code = errno;
    ::close(dir.value());
    if (file < 0) return detail::os_error(open_code).context(name);
    Closer file_closer{file};
    for (;;) {
      const la_ssize_t n = archive_read_data(reader.get(), buffer.data(), buffer.size());
      if (n == 0) break;
      if (n < 0) return Error(archive_error_string(reader.get())).context(name);
      total += static_cast<std::uint64_t>(n);
      if (total > kUnpackedSizeLimit) {
        return Error("the archive unpacks to more than " + std::to_string(kUnpackedSizeLimit) +
                     " bytes");
      }
      for (std::size_t done = 0; done < static_cast<std::size_t>(n);) {
        const ssize_t w = ::write(file, buffer.data() + done, static_cast<std::size_t>(n) - done);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return detail::os_error(errno).context(name);
        done += static_cast<std::size_t>(w);
      }
    }
    // The umask may have taken bits away; the release's programs must run.
    if (::fchmod(file, mode) != 0) return detail::os_error(errno).context(name);
  }
  return std::nullopt;
}

std::string trimmed(const std::string& text) {
  return detail::trim(utf8::lossy(text));
}

std::optional<Error> run_version(const fs::path& program, const std::string& what,
                                 std::optional<desktop::Ran>& ran) {
  auto result =
      desktop::run_argv({program.string(), "--version"}, std::nullopt,
                        std::chrono::duration_cast<std::chrono::milliseconds>(kTrialRunLimit));
  if (!result.ok()) return result.error().context(what);
  if (!result.value()) {
    return Error("it did not finish within " + std::to_string(kTrialRunLimit.count()) + " seconds")
        .context(what);
  }
  ran = std::move(result).value();
  return std::nullopt;
}

Result<fs::path> running_release() {
  auto exe = service::current_executable();
  if (!exe.ok()) return exe.error();
  fs::path dir = exe.value().parent_path();
  if (dir.empty()) return Error("the executable's directory");
  return dir;
}

}  // namespace

Lock::~Lock() {
  if (fd_ >= 0) ::close(fd_);
}

Result<fs::path> versions() {
  return service::versions();
}

Result<Lock> lock() {
  auto fd = lock_file();
  if (!fd.ok()) return fd.error();
  Lock held(fd.value());
  if (::flock(fd.value(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return Error("another update is running");
    return os_error(errno, "lock the install directory");
  }
  return held;
}

std::optional<Error> settled() {
  auto fd = lock_file();
  if (!fd.ok()) return fd.error();
  Lock held(fd.value());
  while (::flock(fd.value(), LOCK_SH) != 0) {
    if (errno != EINTR) return os_error(errno, "lock the install directory");
  }
  return std::nullopt;
}

fs::path rejected(const fs::path& release) {
  fs::path mark = release;
  mark += ".rejected";
  return mark;
}

Result<fs::path> unpack(int archive, const std::string& version) {
  if (!parse(version)) return Error(debug_quoted(version) + " is not a release version");
  auto dir = versions();
  if (!dir.ok()) return dir.error();
  const fs::path release = dir.value() / version;
  std::error_code ec;
  if (fs::symlink_status(release, ec).type() != fs::file_type::not_found && !ec) return release;
  fs::create_directories(dir.value(), ec);
  if (ec) return detail::os_error(ec).context("create " + dir.value().string());
  const fs::path partial = dir.value() / (version + ".partial");
  remove_tree(partial);
  if (::mkdir(partial.c_str(), kDirectoryMode) != 0) {
    return os_error(errno, "create " + partial.string());
  }
  if (auto e = extract(archive, partial)) {
    remove_tree(partial);
    return std::move(*e).context("unpack the release");
  }
  if (auto e = verify(partial)) {
    remove_tree(partial);
    return std::move(*e);
  }
  if (auto e = runs(partial, version)) {
    remove_tree(partial);
    return std::move(*e);
  }
  if (::rename(partial.c_str(), release.c_str()) != 0) {
    return os_error(errno, "rename " + partial.string());
  }
  return release;
}

std::optional<Error> verify(const fs::path& directory) {
  std::error_code ec;
  fs::recursive_directory_iterator it(directory, ec);
  if (ec) return detail::os_error(ec);
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return detail::os_error(ec);
    auto status = it->symlink_status(ec);
    if (ec) return detail::os_error(ec);
    if (fs::is_symlink(status)) return Error("the release holds a link, " + it->path().string());
    if (fs::is_directory(status)) continue;
    // Reading each file proves that the release can be installed as it stands.
    const int fd = ::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return detail::os_error(errno).context("open " + it->path().string());
    char chunk[kChunk];
    ssize_t n = 0;
    while ((n = ::read(fd, chunk, sizeof chunk)) > 0) {
    }
    const int code = errno;
    ::close(fd);
    if (n < 0) return detail::os_error(code).context("read " + it->path().string());
  }
  if (ec) return detail::os_error(ec);
  return std::nullopt;
}

std::optional<Error> runs(const fs::path& directory, const std::string& version) {
  std::optional<desktop::Ran> ran;
  if (auto e = run_version(directory / "vornalith", "run the new version", ran)) return e;
  if (utf8::lossy(ran->out).find(version) == std::string::npos) {
    return Error("the new version reports " + trimmed(ran->out));
  }
  if (auto e = run_version(directory / "vornalith-bridge", "run the new bridge", ran)) return e;
  if (!ran->success) return Error("its bridge cannot run here: " + trimmed(ran->err));
  return std::nullopt;
}

void reject(const fs::path& release) {
  const fs::path mark = rejected(release);
  remove_tree(mark);
  if (::rename(release.c_str(), mark.c_str()) == 0) {
    remove_tree(mark);
  } else {
    remove_tree(release);
  }
  const int fd = ::open(mark.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd >= 0) ::close(fd);
}

std::optional<Error> prune(const fs::path& keep) {
  std::error_code ec;
  const fs::path kept = fs::canonical(keep, ec);
  if (ec) return detail::os_error(ec).context(keep.string());
  auto exe = service::current_executable();
  if (!exe.ok()) return exe.error();
  if (exe.value().parent_path().empty()) return Error("the running release");
  const fs::path running = fs::canonical(exe.value().parent_path(), ec);
  if (ec) return detail::os_error(ec);
  auto dir = versions();
  if (!dir.ok()) return dir.error();
  fs::directory_iterator it(dir.value(), ec);
  if (ec) return detail::os_error(ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return detail::os_error(ec);
    std::error_code resolve;
    const fs::path entry = fs::canonical(it->path(), resolve);
    if (!resolve && (entry == kept || entry == running)) continue;
    std::error_code gone;
    fs::remove_all(it->path(), gone);
  }
  if (ec) return detail::os_error(ec);
  return std::nullopt;
}

Result<bool> installed(const fs::path& directory) {
  auto dir = versions();
  if (!dir.ok()) return dir.error();
  std::error_code ec;
  const fs::path home = fs::canonical(dir.value(), ec);
  if (ec) return false;
  const fs::path parent = fs::canonical(fs::absolute(directory, ec).parent_path(), ec);
  if (ec) return false;
  return parent == home;
}

std::optional<Error> link_to(const fs::path& directory) {
  auto inside_versions = installed(directory);
  if (!inside_versions.ok()) return inside_versions.error();
  if (!inside_versions.value()) return std::nullopt;
  const char* home = std::getenv("HOME");
  if (!home || !*home) return Error("no home directory");
  const fs::path bin = fs::path(home) / ".local" / "bin";
  std::error_code ec;
  fs::create_directories(bin, ec);
  if (ec) return detail::os_error(ec).context("create " + bin.string());
  const fs::path release = fs::absolute(directory, ec);
  for (std::string_view name : kCommands) {
    const fs::path temporary = bin / ("." + std::string(name) + ".new");
    const fs::path entry = bin / name;
    ::unlink(temporary.c_str());
    const fs::path target = release / name;
    if (::symlink(target.c_str(), temporary.c_str()) != 0) {
      return os_error(errno, "link " + temporary.string());
    }
    // Atomic: a reader finds the old link or the new one, never none.
    if (::rename(temporary.c_str(), entry.c_str()) != 0) {
      return os_error(errno, "rename " + temporary.string());
    }
  }
  return std::nullopt;
}

std::optional<Error> link() {
  auto dir = running_release();
  if (!dir.ok()) return dir.error();
  auto held = lock();
  if (!held.ok()) {
    // The update that holds the lock sets the links when it ends.
    if (held.error().message() == "another update is running") return std::nullopt;
    return held.error();
  }
  return link_to(dir.value());
}

std::optional<Error> install(const std::optional<fs::path>& archive) {
  auto held = lock();
  if (!held.ok()) return held.error();
  fs::path release;
  if (archive) {
    const int fd = ::open(archive->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return os_error(errno, "read " + archive->string());
    auto unpacked = unpack(fd, std::string(kVersion));
    ::close(fd);
    if (!unpacked.ok()) return unpacked.error();
    release = unpacked.value();
  } else {
    auto dir = running_release();
    if (!dir.ok()) return dir.error();
    release = dir.value();
  }
  auto is_release = installed(release);
  if (!is_release.ok()) return is_release.error();
  if (!is_release.value()) return Error(release.string() + " is not an installed release");
  if (auto e = link_to(release)) return e;
  print_out((release / "vornalith").string() + "\n");
  return std::nullopt;
}

std::optional<Error> verify_release(const fs::path& directory) {
  if (auto e = verify(directory)) return e;
  // The walk checks links and readability only; no signatures are checked on this platform, and
  // the line says so rather than claiming a check that was not made.
  print_out(directory.string() +
            " holds no links and every file reads; its signatures were not checked.\n");
  return std::nullopt;
}

}  // namespace vornalith::client::update
