#include "client/desktop/shell.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "client/detail/text.hpp"

extern char** environ;

namespace vornalith::client::desktop {

namespace fs = std::filesystem;

namespace {

bool usable(const char* path) {
  if (!path || !*path || !detail::is_utf8(path)) return false;
  std::error_code ec;
  return fs::is_regular_file(path, ec) && ::access(path, X_OK) == 0;
}

const passwd* account() {
  return ::getpwuid(::getuid());
}

// Keeps the first kCommandOutputLimit bytes of what one pipe carries.
struct Drain {
  int fd = -1;
  std::string* into = nullptr;
};

}  // namespace

ShellVariables ShellVariables::of_process() {
  auto variable = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  };
  return ShellVariables{variable("SHELL"), variable("HOME")};
}

fs::path user_shell(const ShellVariables& variables) {
  if (const auto& shell = variables.shell; shell && usable(shell->c_str())) return *shell;
  if (const passwd* entry = account(); entry && usable(entry->pw_shell)) return entry->pw_shell;
  return "/bin/sh";
}

std::optional<fs::path> home_directory(const ShellVariables& variables) {
  if (const auto& home = variables.home; home && !home->empty()) return fs::path(*home);
  if (const passwd* entry = account(); entry && entry->pw_dir && *entry->pw_dir) {
    return fs::path(entry->pw_dir);
  }
  return std::nullopt;
}

Result<std::optional<Ran>> run_command(const fs::path& shell, const std::string& command,
                                       std::chrono::milliseconds limit,
                                       const std::optional<fs::path>& home) {
  return run_argv({shell.string(), "-c", command}, home, limit);
}

Result<std::optional<Ran>> run_argv(const std::vector<std::string>& arguments,
                                    const std::optional<fs::path>& home,
                                    std::chrono::milliseconds limit) {
  const std::string shell_text = arguments.at(0);
  auto failed = [&](int code) { return detail::os_error(code).context("run " + shell_text); };
  int out[2];
  int err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return failed(errno);
  if (::pipe2(err, O_CLOEXEC) != 0) {
    const int code = errno;
    ::close(out[0]);
    ::close(out[1]);
    return failed(code);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // The command gets these three and none of the service's sockets.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  const std::string home_text = home ? home->string() : std::string();
  if (home) posix_spawn_file_actions_addchdir_np(&actions, home_text.c_str());
  std::vector<std::string> words = arguments;
  std::vector<char*> argv;
  for (std::string& word : words)
    argv.push_back(word.data());
  argv.push_back(nullptr);
  const std::string& program = words.front();
  // A group of its own, so that a time-out kills whatever the shell started along with it.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = 0;
  const int spawned =
      ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  if (spawned != 0) {
    ::close(out[0]);
    ::close(err[0]);
    return failed(spawned);
  }

  Ran ran;
  std::array<Drain, 2> drains = {Drain{out[0], &ran.out}, Drain{err[0], &ran.err}};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool timed_out = false;
  char chunk[8192];
  for (;;) {
    std::vector<pollfd> waits;
    for (const Drain& d : drains) {
      if (d.fd >= 0) waits.push_back(pollfd{d.fd, POLLIN, 0});
    }
    if (waits.empty()) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    const int ready = ::poll(waits.data(), waits.size(), static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    for (Drain& d : drains) {
      if (d.fd < 0) continue;
      const auto it =
          std::find_if(waits.begin(), waits.end(), [&](const pollfd& p) { return p.fd == d.fd; });
      if (it == waits.end() || it->revents == 0) continue;
      const ssize_t n = ::read(d.fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(d.fd);
        d.fd = -1;
        continue;
      }
      const std::size_t room = kCommandOutputLimit - std::min(kCommandOutputLimit, d.into->size());
      d.into->append(chunk, std::min(room, static_cast<std::size_t>(n)));
    }
  }
  for (Drain& d : drains) {
    if (d.fd >= 0) ::close(d.fd);
  }
  // The shell may outlive its output (it closed the pipes, or a child of its own kept them).
  if (timed_out) ::kill(-pid, SIGKILL);
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, timed_out ? 0 : WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno == EINTR) continue;
    if (done < 0) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      timed_out = true;
      ::kill(-pid, SIGKILL);
      continue;
    }
    ::usleep(10'000);
  }
  if (timed_out) return std::optional<Ran>();
  ran.status = detail::describe_status(status);
  ran.success = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return std::optional<Ran>(std::move(ran));
}

}  // namespace vornalith::client::desktop
