#include "client/bridge/child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace vornalith::bridge {

namespace {

Error os_error(int code) {
  return Error(std::strerror(code));
}

}  // namespace

vornalith::Result<ChildProcess> spawn_child(const std::filesystem::path& program,
                                            const std::vector<std::string>& args) {
  int in[2];
  int out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return os_error(errno);
  if (::pipe2(out, O_CLOEXEC) != 0) {
    int code = errno;
    ::close(in[0]);
    ::close(in[1]);
    return os_error(code);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  // The bridge gets its pipes and standard error only: the service's own sockets (its local
  // listener among them) would otherwise stay open in a bridge that outlives the service and
  // keep a new service from starting.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  std::string path = program.string();
  std::vector<char*> argv;
  argv.push_back(path.data());
  std::vector<std::string> copies = args;
  for (auto& arg : copies)
    argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int code = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (code != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return os_error(code);
  }
  return ChildProcess{pid, in[1], out[0]};
}

vornalith::Result<std::string> wait_child(pid_t pid) {
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) == pid) break;
    if (errno != EINTR) return os_error(errno);
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return std::string();
    return "exit status: " + std::to_string(WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    const char* abbrev = sigabbrev_np(sig);
    return "signal: " + std::to_string(sig) + (abbrev ? " (SIG" + std::string(abbrev) + ")" : "");
  }
  return "status " + std::to_string(status);
}

}  // namespace vornalith::bridge
