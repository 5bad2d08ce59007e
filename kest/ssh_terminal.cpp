#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <libssh/callbacks.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "kest/detail/text.hpp"
#include "kest/ssh_client.hpp"

namespace vornalith::kest::ssh {

namespace asio = boost::asio;

namespace {

constexpr std::uint32_t kDefaultColumns = 80;
constexpr std::uint32_t kDefaultRows = 24;
constexpr const char* kDefaultTerminal = "xterm-256color";

// The local terminal in raw mode while it lives; restored on every way out. Keys typed ahead stay
// queued (TCSADRAIN, not TCSAFLUSH): they are meant for the remote shell.
class RawMode {
 public:
  static Result<std::unique_ptr<RawMode>> enable() {
    struct termios saved {};
    if (::tcgetattr(STDIN_FILENO, &saved) != 0) return detail::os_error(errno);
    struct termios raw = saved;
    ::cfmakeraw(&raw);
    if (::tcsetattr(STDIN_FILENO, TCSADRAIN, &raw) != 0) return detail::os_error(errno);
    return std::unique_ptr<RawMode>(new RawMode(saved));
  }
  ~RawMode() { (void)::tcsetattr(STDIN_FILENO, TCSADRAIN, &saved_); }
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;

 private:
  explicit RawMode(const struct termios& saved) : saved_(saved) {}
  struct termios saved_;
};

// Window-size changes: the signal handler writes a byte to a pipe that the loop polls.
std::atomic<int> resize_pipe{-1};

void on_winch(int) {
  int fd = resize_pipe.load();
  if (fd >= 0) {
    int saved = errno;
    (void)!::write(fd, "w", 1);
    errno = saved;
  }
}

class Resizes {
 public:
  static Result<std::unique_ptr<Resizes>> watch() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return detail::os_error(errno);
    auto made = std::unique_ptr<Resizes>(new Resizes(fds[0], fds[1]));
    resize_pipe.store(fds[1]);
    struct sigaction action {};
    action.sa_handler = on_winch;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (::sigaction(SIGWINCH, &action, &made->previous_) != 0) return detail::os_error(errno);
    made->installed_ = true;
    return made;
  }
  ~Resizes() {
    if (installed_) ::sigaction(SIGWINCH, &previous_, nullptr);
    resize_pipe.store(-1);
    ::close(read_);
    ::close(write_);
  }
  Resizes(const Resizes&) = delete;
  Resizes& operator=(const Resizes&) = delete;
  int fd() const { return read_; }
  // Takes every signal that arrived since the last call.
  void take() {
    char buffer[64];
    while (::read(read_, buffer, sizeof buffer) > 0) {
    }
  }

 private:
  Resizes(int r, int w) : read_(r), write_(w) {}
  int read_;
  int write_;
  struct sigaction previous_ {};
  bool installed_ = false;
};

std::pair<std::uint32_t, std::uint32_t> terminal_size() {
  struct winsize ws {};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0 || ws.ws_row == 0)
    return {kDefaultColumns, kDefaultRows};
  return {ws.ws_col, ws.ws_row};
}

struct ShellState {
  std::optional<int> status;
  bool closed = false;
  std::optional<Error> failed;
};

bool write_fully(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w > 0) {
      data += w;
      n -= static_cast<std::size_t>(w);
    } else if (w < 0 && errno == EAGAIN) {
      struct pollfd p {
        fd, POLLOUT, 0
      };
      ::poll(&p, 1, -1);
    } else if (w < 0 && errno != EINTR) {
      return false;
    }
  }
  return true;
}

int shell_data(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* user) {
  auto& s = *static_cast<ShellState*>(user);
  if (!write_fully(is_stderr ? STDERR_FILENO : STDOUT_FILENO, static_cast<const char*>(data),
                   len) &&
      !s.failed) {
    s.failed = detail::os_error(errno);
  }
  return static_cast<int>(len);
}

void shell_status(ssh_session, ssh_channel, int status, void* user) {
  static_cast<ShellState*>(user)->status = status;
}

void shell_close(ssh_session, ssh_channel, void* user) {
  static_cast<ShellState*>(user)->closed = true;
}

Result<int> run_shell(ssh_session session, const std::optional<std::string>& command) {
  const bool terminal = ::isatty(STDIN_FILENO) && ::isatty(STDOUT_FILENO);
  ssh_channel channel = ssh_channel_new(session);
  if (channel == nullptr || ssh_channel_open_session(channel) != SSH_OK) {
    Error error(ssh_get_error(session));
    if (channel) ssh_channel_free(channel);
    return error;
  }
  ShellState state;
  ssh_channel_callbacks_struct callbacks{};
  callbacks.userdata = &state;
  callbacks.channel_data_function = shell_data;
  callbacks.channel_exit_status_function = shell_status;
  callbacks.channel_close_function = shell_close;
  ssh_callbacks_init(&callbacks);
  ssh_set_channel_callbacks(channel, &callbacks);
  auto refuse = [&](Error error) -> Result<int> {
    ssh_channel_free(channel);
    return error;
  };
  if (terminal) {
    struct winsize ws {};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0) return refuse(detail::os_error(errno));
    const char* term = std::getenv("TERM");
    if (term == nullptr || !detail::is_utf8(term)) term = kDefaultTerminal;
    if (ssh_channel_request_pty_size(channel, term, ws.ws_col, ws.ws_row) != SSH_OK)
      return refuse(Error(std::string(kCouldNotStart)));
  }
  int started = command ? ssh_channel_request_exec(channel, command->c_str())
                        : ssh_channel_request_shell(channel);
  if (started != SSH_OK) return refuse(Error(std::string(kCouldNotStart)));

  std::unique_ptr<RawMode> raw;
  if (terminal) {
    auto enabled = RawMode::enable();
    if (!enabled.ok()) return refuse(enabled.error());
    raw = std::move(enabled).value();
  }
  auto resizes = Resizes::watch();
  if (!resizes.ok()) {
    raw.reset();
    return refuse(resizes.error());
  }
  ssh_set_blocking(session, 0);
  ssh_event event = ssh_event_new();
  ssh_event_add_session(event, session);
  bool input_open = true;
  std::vector<char> buffer(kCopyChunk);
  while (!state.closed && ssh_is_connected(session)) {
    std::vector<pollfd> fds;
    short events = POLLIN;
    if (ssh_get_poll_flags(session) & SSH_WRITE_PENDING) events |= POLLOUT;
    fds.push_back(pollfd{ssh_get_fd(session), events, 0});
    fds.push_back(pollfd{resizes.value()->fd(), POLLIN, 0});
    bool room = ssh_channel_window_size(channel) > 0;
    if (input_open && room) fds.push_back(pollfd{STDIN_FILENO, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
    if (fds[0].revents && ssh_event_dopoll(event, 0) == SSH_ERROR) break;
    if (fds[1].revents) {
      resizes.value()->take();
      if (terminal) {
        auto [columns, rows] = terminal_size();
        (void)ssh_channel_change_pty_size(channel, static_cast<int>(columns),
                                          static_cast<int>(rows));
      }
    }
    if (fds.size() > 2 && fds[2].revents) {
      std::size_t want = std::min<std::size_t>(buffer.size(), ssh_channel_window_size(channel));
      ssize_t n = ::read(STDIN_FILENO, buffer.data(), want);
      if (n > 0) {
        if (ssh_channel_write(channel, buffer.data(), static_cast<std::uint32_t>(n)) < 0)
          input_open = false;
      } else if (n == 0) {
        input_open = false;
        (void)ssh_channel_send_eof(channel);
      } else if (errno != EINTR && errno != EAGAIN) {
        // A read error ends the input without an end of file.
        input_open = false;
      }
    }
  }
  ssh_event_remove_session(event, session);
  ssh_event_free(event);
  ssh_channel_free(channel);
  raw.reset();
  if (state.failed) return *state.failed;
  return state.status.value_or(kNoStatus);
}

}  // namespace

asio::awaitable<Result<int>> interactive(Connection& connection,
                                         std::optional<std::string> command) {
  auto work = [command = std::move(command)](ssh_session session) {
    return run_shell(session, command);
  };
  co_return co_await with_session<int>(connection, std::move(work));
}

}  // namespace vornalith::kest::ssh
