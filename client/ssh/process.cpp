#include "client/ssh/process.hpp"

#include <fcntl.h>
#include <pty.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "client/desktop/shell.hpp"
#include "client/detail/text.hpp"

extern char** environ;

namespace vornalith::client::ssh {

namespace {

constexpr std::int64_t kMaxTerminalSide = 65'535;

std::uint16_t side(std::int64_t value, std::uint16_t if_zero) {
  if (value == 0) return if_zero;
  return static_cast<std::uint16_t>(std::clamp<std::int64_t>(value, 0, kMaxTerminalSide));
}

std::optional<std::string> account_field(bool shell) {
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16'384);
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
    return std::nullopt;
  const char* value = shell ? found->pw_shell : found->pw_dir;
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs environment_snapshot() {
  Pairs pairs;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view word(*e);
    auto eq = word.find('=');
    if (eq == std::string_view::npos) continue;
    pairs.emplace_back(std::string(word.substr(0, eq)), std::string(word.substr(eq + 1)));
  }
  return pairs;
}

void set(Pairs& pairs, const std::string& name, const std::string& value) {
  for (auto& [n, v] : pairs) {
    if (n == name) {
      v = value;
      return;
    }
  }
  pairs.emplace_back(name, value);
}

const std::string* find(const Pairs& pairs, std::string_view name) {
  for (const auto& [n, v] : pairs)
    if (n == name) return &v;
  return nullptr;
}

// Everything the child needs, made before the fork: after it only async-signal-safe calls run.
struct Launch {
  std::string program;
  std::vector<std::string> arguments;
  std::vector<std::string> environment;
  std::optional<std::string> directory;
};

bool set_flags(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0 &&
         ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}

[[noreturn]] void child_fail(int report) {
  int code = errno;
  (void)!::write(report, &code, sizeof code);
  ::_exit(127);
}

// In the child: a session of its own, default signal dispositions and mask, only the standard
// descriptors (and the close-on-exec report pipe) open, then the program.
[[noreturn]] void exec_child(const char* program, char* const* argv, char* const* envp,
                             const char* directory, int report) {
  for (int s = 1; s < NSIG; ++s) {
    if (s != SIGKILL && s != SIGSTOP) ::signal(s, SIG_DFL);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (report > 3) ::close_range(3, static_cast<unsigned>(report) - 1, 0);
  ::close_range(static_cast<unsigned>(report) + 1, ~0U, 0);
  if (directory != nullptr && ::chdir(directory) != 0) child_fail(report);
  ::execve(program, argv, envp);
  child_fail(report);
}

}  // namespace

TerminalSize terminal_size(std::int64_t columns, std::int64_t rows, std::int64_t pixel_width,
                           std::int64_t pixel_height) {
  return TerminalSize{
      side(rows, 24), side(columns, 80),
      static_cast<std::uint16_t>(std::clamp<std::int64_t>(pixel_width, 0, kMaxTerminalSide)),
      static_cast<std::uint16_t>(std::clamp<std::int64_t>(pixel_height, 0, kMaxTerminalSide))};
}

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string signal_name(int signal) {
  if (const char* name = ::sigabbrev_np(signal)) return name;
  return std::to_string(signal);
}

bool resize(const Process& process, const TerminalSize& size) {
  if (!process.master) return false;
  struct winsize ws {};
  ws.ws_row = size.rows;
  ws.ws_col = size.columns;
  ws.ws_xpixel = size.pixel_width;
  ws.ws_ypixel = size.pixel_height;
  return ::ioctl(process.master.get(), TIOCSWINSZ, &ws) == 0;
}

Result<Process> spawn(const std::optional<std::string>& command,
                      const std::optional<TerminalRequest>& terminal,
                      const Environment& environment) {
  const std::string shell = desktop::user_shell().string();
  Launch launch;
  launch.program = shell;
  if (command) {
    launch.arguments = {shell, "-c", *command};
  } else {
    launch.arguments = {"-" + std::filesystem::path(shell).filename().string()};
  }
  Pairs pairs = environment_snapshot();
  if (terminal) {
    if (!find(pairs, "SHELL")) set(pairs, "SHELL", account_field(true).value_or("/bin/sh"));
    set(pairs, "TERM", terminal->type);
  }
  for (const auto& [name, value] : environment)
    set(pairs, name, value);
  if (terminal) {
    const std::string* home = find(pairs, "HOME");
    launch.directory = home && !home->empty() ? std::optional(*home) : account_field(false);
  } else if (auto home = desktop::home_directory()) {
    launch.directory = home->string();
  }
  for (const auto& [name, value] : pairs)
    launch.environment.push_back(name + "=" + value);

  std::vector<char*> argv;
  argv.push_back(launch.program.data());
  for (std::size_t i = 1; i < launch.arguments.size(); ++i)
    argv.push_back(launch.arguments[i].data());
  argv.push_back(nullptr);
  // A login shell's argument zero names it with a leading "-"; the program is still the path.
  std::string zero = launch.arguments.front();
  std::vector<char*> args = argv;
  args[0] = zero.data();
  std::vector<char*> envp;
  for (auto& word : launch.environment)
    envp.push_back(word.data());
  envp.push_back(nullptr);
  const char* directory = launch.directory ? launch.directory->c_str() : nullptr;

  auto run_error = [&](int code) { return detail::os_error(code).context("run " + shell); };

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return run_error(errno);
  Fd report_read(report[0]), report_write(report[1]);

  Process process;
  Fd child_in, child_out, child_err, slave;
  if (terminal) {
    struct winsize ws {};
    ws.ws_row = terminal->size.rows;
    ws.ws_col = terminal->size.columns;
    ws.ws_xpixel = terminal->size.pixel_width;
    ws.ws_ypixel = terminal->size.pixel_height;
    int master_fd = -1, slave_fd = -1;
    if (::openpty(&master_fd, &slave_fd, nullptr, nullptr, &ws) != 0)
      return detail::os_error(errno).context("open a terminal");
    process.master = Fd(master_fd);
    slave = Fd(slave_fd);
    if (!set_flags(master_fd)) return detail::os_error(errno).context("open a terminal");
  } else {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return run_error(errno);
    child_in = Fd(in[0]);
    process.input = Fd(in[1]);
    if (::pipe2(out, O_CLOEXEC) != 0) return run_error(errno);
    process.output = Fd(out[0]);
    child_out = Fd(out[1]);
    if (::pipe2(err, O_CLOEXEC) != 0) return run_error(errno);
    process.error = Fd(err[0]);
    child_err = Fd(err[1]);
    for (int fd : {process.input.get(), process.output.get(), process.error.get()})
      if (!set_flags(fd)) return run_error(errno);
  }

  pid_t pid = ::fork();
  if (pid < 0) return run_error(errno);
  if (pid == 0) {
    ::setsid();
    int fds[3];
    if (terminal) {
      ::ioctl(slave.get(), TIOCSCTTY, 0);
      fds[0] = fds[1] = fds[2] = slave.get();
    } else {
      fds[0] = child_in.get();
      fds[1] = child_out.get();
      fds[2] = child_err.get();
    }
    // dup3 without O_CLOEXEC clears the flag the sources were made with.
    for (int i = 0; i < 3; ++i) {
      if (fds[i] == i) {
        ::fcntl(i, F_SETFD, 0);
      } else if (::dup2(fds[i], i) < 0) {
        child_fail(report[1]);
      }
    }
    exec_child(launch.program.c_str(), args.data(), envp.data(), directory, report[1]);
  }
  report_write.reset();
  slave.reset();
  child_in.reset();
  child_out.reset();
  child_err.reset();
  int code = 0;
  ssize_t n;
  do {
    n = ::read(report_read.get(), &code, sizeof code);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof code)) {
    ::waitpid(pid, nullptr, 0);
    return run_error(code);
  }
  process.pid = pid;
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    int failed = errno;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return run_error(failed);
  }
  process.pidfd = Fd(pidfd);
  (void)::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
  return process;
}

}  // namespace vornalith::client::ssh
