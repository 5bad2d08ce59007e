// The SSH server's connection on a socket pair, with a client made from the same protocol
// library in the test: sign-in, channel requests and their limits, processes and their ends,
// flow control, and what a connection leaves behind.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "client/ssh/connection.hpp"
#include "client/ssh/process.hpp"
#include "client/ssh/server.hpp"

namespace vornalith::client::ssh {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/ssh-server-test-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::size_t count_fds() {
  std::size_t n = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator("/proc/self/fd"))
    ++n;
  return n;
}

// This process's children (the server's shells run as children of the test).
std::set<pid_t> children() {
  std::set<pid_t> found;
  for (auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "children");
    pid_t pid;
    while (in >> pid)
      found.insert(pid);
  }
  return found;
}

// A server connection on a thread and a client session on the other end of its socket pair.
class Link {
 public:
  explicit Link(std::shared_ptr<const ServerConfig> config) : config_(std::move(config)) {
    int pair[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    server_ = std::thread([this, fd = pair[0]] {
      ended_ = run_connection(*config_, fd);
      done_ = true;
    });
    // The library gets a copy: shutting ours down ends the stream whatever the library did.
    client_fd_ = pair[1];
    library_fd_ = ::fcntl(pair[1], F_DUPFD_CLOEXEC, 0);
    session_ = ssh_new();
    bool no = false;
    int verbosity = SSH_LOG_NOLOG;
    ssh_options_set(session_, SSH_OPTIONS_PROCESS_CONFIG, &no);
    ssh_options_set(session_, SSH_OPTIONS_LOG_VERBOSITY, &verbosity);
    ssh_options_set(session_, SSH_OPTIONS_HOST, "desktop");
    ssh_options_set(session_, SSH_OPTIONS_USER, "kest");
    ssh_options_set(session_, SSH_OPTIONS_FD, &library_fd_);
  }
  ~Link() {
    close();
    if (server_.joinable()) server_.join();
  }

  // Connects and signs in with "none".
  bool sign_in() {
    if (ssh_connect(session_) != SSH_OK) {
      ADD_FAILURE() << ssh_get_error(session_);
      return false;
    }
    return ssh_userauth_none(session_, nullptr) == SSH_AUTH_SUCCESS;
  }
  ssh_session session() { return session_; }
  // Whether the server's side ended within `limit`.
  bool server_ends_within(std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done_ && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done_;
  }

  ssh_channel open() {
    ssh_channel channel = ssh_channel_new(session_);
    if (ssh_channel_open_session(channel) != SSH_OK) {
      ssh_channel_free(channel);
      return nullptr;
    }
    return channel;
  }

  // Ends the client side; the server's result once its thread is done.
  std::optional<Error> close() {
    if (session_ != nullptr) {
      ssh_disconnect(session_);
      ssh_free(session_);
      session_ = nullptr;
      ::shutdown(client_fd_, SHUT_RDWR);
      ::close(client_fd_);
      // The library leaves a descriptor it was given open.
      if (::fcntl(library_fd_, F_GETFD) >= 0) ::close(library_fd_);
    }
    if (server_.joinable()) server_.join();
    return ended_;
  }

 private:
  std::shared_ptr<const ServerConfig> config_;
  std::thread server_;
  std::optional<Error> ended_;
  int client_fd_ = -1;
  int library_fd_ = -1;
  std::atomic<bool> done_{false};
  ssh_session session_ = nullptr;
};

struct Output {
  std::string out;
  std::string err;
  std::optional<int> status;
};

// Reads a channel to its end.
Output drain(ssh_channel channel) {
  Output output;
  char buffer[4096];
  while (!ssh_channel_is_eof(channel)) {
    int n = ssh_channel_read_timeout(channel, buffer, sizeof buffer, 0, 10'000);
    if (n > 0) output.out.append(buffer, n);
    int e = ssh_channel_read_nonblocking(channel, buffer, sizeof buffer, 1);
    if (e > 0) output.err.append(buffer, e);
    if (n < 0 || (n == 0 && ssh_channel_is_closed(channel))) break;
  }
  int e;
  while ((e = ssh_channel_read_nonblocking(channel, buffer, sizeof buffer, 1)) > 0)
    output.err.append(buffer, e);
  int status = ssh_channel_get_exit_status(channel);
  if (status >= 0) output.status = status;
  return output;
}

class SshServer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = config(dir_.path() / "client.toml");
    ASSERT_TRUE(made.ok()) << made.error().joined();
    config_ = made.value();
  }
  TempDir dir_;
  std::shared_ptr<const ServerConfig> config_;
};

TEST_F(SshServer, RunsACommandWithItsOutputAndStatus) {
  Link link(config_);
  ASSERT_TRUE(link.sign_in());
  ssh_channel channel = link.open();
  ASSERT_NE(channel, nullptr);
  ASSERT_EQ(ssh_channel_request_exec(channel, "echo hi; echo oops >&2; exit 3"), SSH_OK);
  Output output = drain(channel);
  EXPECT_EQ(output.out, "hi\n");
  EXPECT_EQ(output.err, "oops\n");
  EXPECT_EQ(output.status, 3);
  ssh_channel_free(channel);
  EXPECT_FALSE(link.close().has_value());
}

// Runs `command` on a fresh channel after `setup`, with `input` and end of file, to its end.
template <class Setup>
Output run(Link& link, const std::string& command, Setup setup, const std::string& input = {}) {
  ssh_channel channel = link.open();
  if (channel == nullptr) return {};
  setup(channel);
  if (ssh_channel_request_exec(channel, command.c_str()) != SSH_OK) {
    ssh_channel_free(channel);
    return Output{"", "", -1};
  }
  if (!input.empty()) ssh_channel_write(channel, input.data(), input.size());
  ssh_channel_send_eof(channel);
  Output output = drain(channel);
  ssh_channel_free(channel);
  return output;
}

Output run(Link& link, const std::string& command, const std::string& input = {}) {
  return run(
      link, command, [](ssh_channel) {}, input);
}

TEST_F(SshServer, ChannelRequestsAndTheirLimits) {
  Link link(config_);
  ASSERT_TRUE(link.sign_in());
  struct Case {
    std::string name;
    std::function<void(ssh_channel)> setup;
    std::string command;
    std::string out;
  };
  auto env = [](int pairs, std::size_t name_bytes, std::size_t value_bytes, int* refused) {
    return [=](ssh_channel channel) {
      for (int i = 0; i < pairs; ++i) {
        std::string name = "V" + std::to_string(i);
        name += std::string(name_bytes > name.size() ? name_bytes - name.size() : 0, 'N');
        if (ssh_channel_request_env(channel, name.c_str(), std::string(value_bytes, 'v').c_str()) !=
            SSH_OK)
          ++*refused;
      }
    };
  };
  int refused_64 = 0, refused_65 = 0, refused_big = 0, refused_fits = 0;
  const Case cases[] = {
      {"64 pairs", env(64, 3, 1, &refused_64), "echo $V63", "v\n"},
      {"the 65th pair", env(65, 3, 1, &refused_65), "echo ${V64:-none}", "none\n"},
      {"name and value of 8192 bytes", env(1, 4096, 4096, &refused_fits), "echo ${#V0NNNN}", ""},
      {"one byte more", env(1, 4096, 4097, &refused_big), "true", ""},
      {"a terminal of zero size",
       [](ssh_channel c) { ssh_channel_request_pty_size(c, "vt100", 0, 0); }, "stty size",
       "24 80\r\n"},
      {"a terminal too wide",
       [](ssh_channel c) { ssh_channel_request_pty_size(c, "vt100", 70000, 30); },
       "stty size; echo $TERM", "30 65535\r\nvt100\r\n"},
      {"TERM from env after the terminal",
       [](ssh_channel c) {
         ssh_channel_request_pty_size(c, "vt100", 80, 24);
         ssh_channel_request_env(c, "TERM", "dumb");
       },
       "echo $TERM", "dumb\r\n"},
      {"window change before any terminal",
       [](ssh_channel c) { ssh_channel_change_pty_size(c, 100, 50); }, "tty -s || echo pipes",
       "pipes\n"},
      {"exec bytes pass unchanged", [](ssh_channel) {}, "printf '%s' '\xff\xfe'", "\xff\xfe"},
  };
  for (const auto& c : cases) {
    Output output = run(link, c.command, c.setup);
    if (!c.out.empty()) {
      EXPECT_EQ(output.out, c.out) << c.name << "\n" << output.err;
    }
    EXPECT_EQ(output.status, 0) << c.name;
  }
  EXPECT_EQ(refused_64, 0);
  EXPECT_EQ(refused_65, 1);
  EXPECT_EQ(refused_fits, 0);
  EXPECT_EQ(refused_big, 1);

  ssh_channel channel = link.open();
  ASSERT_NE(channel, nullptr);
  EXPECT_NE(ssh_channel_request_subsystem(channel, "sftp"), SSH_OK);
  EXPECT_NE(ssh_channel_request_x11(channel, 0, nullptr, nullptr, 0), SSH_OK);
  // The channel still takes a command after the refusals.
  ASSERT_EQ(ssh_channel_request_exec(channel, "echo still"), SSH_OK);
  EXPECT_EQ(drain(channel).out, "still\n");
  ssh_channel_free(channel);
}

// The user's shell as a login shell, on pipes and on a terminal: named "-sh", in the home folder.
TEST_F(SshServer, StartsTheLoginShell) {
  const char* saved = std::getenv("SHELL");
  std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("SHELL", "/bin/sh", 1);
  Link link(config_);
  ASSERT_TRUE(link.sign_in());
  const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "/";
  for (bool terminal : {false, true}) {
    ssh_channel channel = link.open();
    ASSERT_NE(channel, nullptr);
    if (terminal) {
      ASSERT_EQ(ssh_channel_request_pty_size(channel, "dumb", 80, 24), SSH_OK);
    }
    ASSERT_EQ(ssh_channel_request_shell(channel), SSH_OK) << terminal;
    std::string line = "stty -echo 2>/dev/null; echo \"[$0] [$(pwd)]\"; exit 3\n";
    ssh_channel_write(channel, line.data(), line.size());
    Output output = drain(channel);
    EXPECT_NE(output.out.find("[-sh] [" + home + "]"), std::string::npos)
        << terminal << "\n"
        << output.out << output.err;
    EXPECT_EQ(output.status, 3) << terminal;
    ssh_channel_free(channel);
  }
  if (previous) {
    ::setenv("SHELL", previous->c_str(), 1);
  } else {
    ::unsetenv("SHELL");
  }
}

TEST_F(SshServer, InputReachesTheChildThenItsEnd) {
  Link link(config_);
  ASSERT_TRUE(link.sign_in());
  std::string input(300'000, 'x');
  Output output = run(link, "wc -c", input);
  EXPECT_EQ(output.out, "300000\n");
  EXPECT_EQ(output.status, 0);
  // Data before the command starts is dropped, and costs no window.
  ssh_channel channel = link.open();
  std::string early(3 << 20, 'e');
  ASSERT_EQ(ssh_channel_write(channel, early.data(), early.size()), static_cast<int>(early.size()));
  ASSERT_EQ(ssh_channel_request_exec(channel, "wc -c"), SSH_OK);
  ssh_channel_write(channel, "abc", 3);
  ssh_channel_send_eof(channel);
  EXPECT_EQ(drain(channel).out, "3\n");
  ssh_channel_free(channel);
}

struct Exit {
  std::string signal;
  static void on_signal(ssh_session, ssh_channel, const char* signal, int, const char*, const char*,
                        void* user) {
    static_cast<Exit*>(user)->signal = signal;
  }
};

TEST_F(SshServer, ASignalledChildEndsWithItsSignal) {
  Link link(config_);
  ASSERT_TRUE(link.sign_in());
  for (bool terminal : {false, true}) {
    Exit exit;
    ssh_channel_callbacks_struct callbacks{};
    callbacks.userdata = &exit;
    callbacks.channel_exit_signal_function = Exit::on_signal;
    ssh_callbacks_init(&callbacks);
    Output output = run(link, "kill -TERM $$", [&](ssh_channel c) {
      ssh_set_channel_callbacks(c, &callbacks);
      if (terminal) ssh_channel_request_pty(c);
    });
    EXPECT_EQ(exit.signal, "TERM") << terminal;
    EXPECT_FALSE(output.status.has_value()) << terminal;
  }
}

TEST_F(SshServer, AStalledChildStallsTheClient) {
  Link link(config_);
  ASSERT_TRUE(link.sign_in());
  ssh_channel channel = link.open();
  ASSERT_EQ(ssh_channel_request_exec(channel, "sleep 30"), SSH_OK);
  ssh_set_blocking(link.session(), 0);
  std::string chunk(32'768, 'z');
  std::size_t sent = 0;
  auto quiet_since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - quiet_since < 1s) {
    int n = ssh_channel_write(channel, chunk.data(), chunk.size());
    ASSERT_GE(n, 0) << ssh_get_error(link.session());
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      quiet_since = std::chrono::steady_clock::now();
    }
    (void)ssh_channel_poll(channel, 0);
    std::this_thread::sleep_for(1ms);
  }
  // The first window, what the pipe and the queue for the child take, and what the library held
  // back: a few megabytes at most, however long the client tries.
  EXPECT_GT(sent, 1'000'000u);
  EXPECT_LT(sent, 4'500'000u);
  ssh_channel_free(channel);
}

TEST_F(SshServer, EndedChannelsAndConnectionsLeaveNothingBehind) {
  const std::size_t fds = count_fds();
  const std::set<pid_t> before = children();
  struct Case {
    std::string name;
    bool terminal;
    std::string command;
    bool close_channel;
  };
  const Case cases[] = {
      {"pipes, channel closed", false, "sleep 100", true},
      {"terminal, channel closed", true, "sleep 100", true},
      {"terminal, hang-up ignored", true, "trap '' HUP; sleep 100", true},
      {"pipes, connection dropped", false, "sleep 100", false},
      {"terminal, connection dropped", true, "trap '' HUP; sleep 100", false},
  };
  for (const auto& c : cases) {
    {
      Link link(config_);
      ASSERT_TRUE(link.sign_in());
      ssh_channel channel = link.open();
      if (c.terminal) ssh_channel_request_pty(channel);
      ASSERT_EQ(ssh_channel_request_exec(channel, c.command.c_str()), SSH_OK);
      std::this_thread::sleep_for(200ms);
      EXPECT_GT(children().size(), before.size()) << c.name;
      if (c.close_channel) {
        ssh_channel_close(channel);
        auto until = std::chrono::steady_clock::now() + kHangupGrace + 3s;
        while (children() != before && std::chrono::steady_clock::now() < until)
          std::this_thread::sleep_for(50ms);
        EXPECT_EQ(children(), before) << c.name;
      }
      ssh_channel_free(channel);
      EXPECT_FALSE(link.close().has_value()) << c.name;
    }
    EXPECT_EQ(children(), before) << c.name;
    EXPECT_EQ(count_fds(), fds) << c.name;
  }
}

TEST_F(SshServer, AClientThatNeverIdentifiesItselfIsServedUntilTheStreamEnds) {
  const std::size_t fds = count_fds();
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  std::optional<Error> ended;
  std::thread server([&] { ended = run_connection(*config_, pair[0]); });
  char banner[64];
  ASSERT_GT(::read(pair[1], banner, sizeof banner), 0);
  std::this_thread::sleep_for(300ms);
  ::close(pair[1]);
  server.join();
  EXPECT_FALSE(ended.has_value());
  EXPECT_EQ(count_fds(), fds);
}

TEST_F(SshServer, RefusedSignInsArePacedAndLimited) {
  Link link(config_);
  ASSERT_EQ(ssh_connect(link.session()), SSH_OK);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(ssh_userauth_password(link.session(), nullptr, "secret"), SSH_AUTH_DENIED);
  EXPECT_GE(std::chrono::steady_clock::now() - started, kRejectDelay);
  for (int i = 1; i < kMaxAuthFailures; ++i)
    EXPECT_EQ(ssh_userauth_password(link.session(), nullptr, "secret"), SSH_AUTH_DENIED) << i;
  // The server ends the connection after the tenth.
  EXPECT_TRUE(link.server_ends_within(std::chrono::seconds(5)));
}

TEST_F(SshServer, NoneSucceedsAfterARefusal) {
  Link link(config_);
  ASSERT_EQ(ssh_connect(link.session()), SSH_OK);
  EXPECT_EQ(ssh_userauth_password(link.session(), nullptr, "secret"), SSH_AUTH_DENIED);
  EXPECT_EQ(ssh_userauth_none(link.session(), nullptr), SSH_AUTH_SUCCESS);
}

TEST(SshHostKey, MadeOnceThenKept) {
  TempDir dir;
  fs::path config_path = dir.path() / "sub" / "client.toml";
  auto first = config(config_path);
  ASSERT_TRUE(first.ok()) << first.error().joined();
  fs::path key = dir.path() / "sub" / "client.ssh_host_key";
  ASSERT_TRUE(fs::exists(key));
  EXPECT_EQ(fs::status(key).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  std::string text;
  {
    std::ifstream in(key);
    std::getline(in, text, '\0');
  }
  EXPECT_EQ(text.rfind("-----BEGIN OPENSSH PRIVATE KEY-----\n", 0), 0u);
  auto second = config(config_path);
  ASSERT_TRUE(second.ok());
  std::string again;
  {
    std::ifstream in(key);
    std::getline(in, again, '\0');
  }
  EXPECT_EQ(again, text);
  // Nothing else is left in the folder (no temporary files).
  std::size_t entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir.path() / "sub"))
    ++entries;
  EXPECT_EQ(entries, 1u);
  EXPECT_EQ(host_key_path("/x/plain"), fs::path("/x/plain.ssh_host_key"));
}

TEST(SshHostKey, AKeyThatCannotBeReadIsNeverReplaced) {
  TempDir dir;
  { std::ofstream(dir.path() / "client.ssh_host_key") << "garbage\n"; }
  auto garbage = config(dir.path() / "client.toml");
  ASSERT_FALSE(garbage.ok());
  EXPECT_EQ(garbage.error().message(), "read " + (dir.path() / "client.ssh_host_key").string());
  // A folder that cannot be looked into is not "missing": no key is made there.
  { std::ofstream(dir.path() / "file") << ""; }
  auto blocked = config(dir.path() / "file" / "client.toml");
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().message().rfind("read ", 0), 0u) << blocked.error().joined();
}

}  // namespace
}  // namespace vornalith::client::ssh
