#include "client/bridge_check.hpp"
#include "client/detail/text.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>

#include "client/service.hpp"
#include "proto/json/codec.hpp"

extern char** environ;

namespace vornalith::client::bridge_check {

namespace {}  // namespace

Result<std::vector<bridge::Permission>> missing(bool control) {
  auto exe = service::current_executable();
  if (!exe.ok()) return exe.error().context("run vornalith-bridge");
  return missing(exe.value().parent_path() / "vornalith-bridge", control);
}

Result<std::vector<bridge::Permission>> missing(const std::filesystem::path& bridge, bool control) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return detail::os_error(errno).context("run vornalith-bridge");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // Nothing of the service's own beyond standard error.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::string program = bridge.string();
  std::string word = "check";
  char* argv[] = {program.data(), word.data(), nullptr};
  pid_t pid = 0;
  int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    return detail::os_error(spawned).context("run vornalith-bridge");
  }
  std::string answer;
  bool too_long = false;
  char chunk[8192];
  for (;;) {
    ssize_t n = ::read(out[0], chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (answer.size() + static_cast<std::size_t>(n) > kMaxAnswerBytes) {
      too_long = true;
      break;
    }
    answer.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (too_long) return Error("reply exceeds 32 MiB");
  if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    std::string described = WIFEXITED(status)
                                ? "exit status: " + std::to_string(WEXITSTATUS(status))
                                : "signal: " + std::to_string(WTERMSIG(status));
    return Error("bridge permission check exited with " + described);
  }
  auto list = json::from_text<std::vector<bridge::Permission>>(answer);
  if (!list.ok()) {
    return Error(list.error().text()).context("read vornalith-bridge's permissions");
  }
  std::vector<bridge::Permission> permissions = std::move(list).value();
  if (!control) {
    std::erase(permissions, bridge::Permission::accessibility);
  }
  return permissions;
}

}  // namespace vornalith::client::bridge_check
