// OpenSSH's own client against the desktop's SSH server, through `kest tunnel` as its
// ProxyCommand, and `kest`'s own SSH client: the real `vornalith --local --test-source` on a
// private Xvfb, reached through its local socket.
#include <gtest/gtest.h>

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <set>

#include "tests/e2e/local_desktop.hpp"

namespace vornalith::e2e {
namespace {

using kest::testing::Ran;
using kest::testing::Scratch;
using kest::testing::shell_quote;
using kest::testing::slurp;

// What a test sends through scp; VORNALITH_SSH_SCP_MB overrides it (50 for the note's figure).
constexpr std::size_t kDefaultScpMegabytes = 8;

std::set<pid_t> children_of(pid_t pid) {
  std::set<pid_t> found;
  std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (dir == nullptr) return found;
  while (auto* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream in(tasks + "/" + entry->d_name + "/children");
    pid_t child;
    while (in >> child)
      found.insert(child);
  }
  ::closedir(dir);
  return found;
}

std::string comm_of(pid_t pid) {
  std::string name = slurp("/proc/" + std::to_string(pid) + "/comm");
  while (!name.empty() && name.back() == '\n')
    name.pop_back();
  return name;
}

std::size_t open_fds(pid_t pid) {
  std::size_t n = 0;
  for ([[maybe_unused]] auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    ++n;
  return n;
}

class SshDesktop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch_ = new Scratch();
    desktop_ = new LocalDesktop(*scratch_);
    ASSERT_FALSE(desktop_->listed().empty()) << "the local vornalith did not come up";
  }
  static void TearDownTestSuite() {
    delete desktop_;
    delete scratch_;
  }

  // The service's children other than its bridge (shells and commands of SSH channels).
  static std::set<pid_t> shells() {
    std::set<pid_t> found;
    for (pid_t child : children_of(desktop_->pid()))
      if (comm_of(child).rfind("vornalith-brid", 0) != 0) found.insert(child);
    return found;
  }

  // Waits up to 10 s for the service to hold no shell and at most `fds` descriptors.
  static bool settles(std::size_t fds) {
    for (int i = 0; i < 200; ++i) {
      if (shells().empty() && open_fds(desktop_->pid()) <= fds) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // A shell line in the scratch folder with kest's configuration; output and status kept.
  static Ran sh(const std::string& line, int seconds = 120) {
    std::string full =
        "cd " + shell_quote(scratch_->dir().string()) +
        " && export XDG_CONFIG_HOME=" + shell_quote((scratch_->dir() / "config").string()) +
        " XDG_STATE_HOME=" + shell_quote((scratch_->dir() / "state").string()) + " && timeout " +
        std::to_string(seconds) + " bash -c " + shell_quote(line) + " >stdout 2>stderr";
    int status = std::system(full.c_str());
    Ran ran;
    ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    ran.out = slurp(scratch_->dir() / "stdout");
    ran.err = slurp(scratch_->dir() / "stderr");
    return ran;
  }

  // OpenSSH's options for the desktop through `kest tunnel`.
  static std::string openssh_options() {
    std::string proxy = std::string(KEST_EXE) + " " + desktop_->local() + " tunnel %h";
    return "-F /dev/null -o BatchMode=yes -o StrictHostKeyChecking=accept-new -o "
           "UserKnownHostsFile=" +
           shell_quote((scratch_->dir() / "known_hosts").string()) +
           " -o ProxyCommand=" + shell_quote(proxy);
  }
  static std::string ssh() { return "ssh " + openssh_options() + " local "; }

  static inline Scratch* scratch_ = nullptr;
  static inline LocalDesktop* desktop_ = nullptr;
};

TEST_F(SshDesktop, OpenSshRunsCommandsAndPassesTheirStatus) {
  struct Case {
    std::string line;
    int status;
    std::string out;
  };
  const Case cases[] = {
      {ssh() + shell_quote("exit 7"), 7, ""},
      {ssh() + shell_quote("echo hi; echo oops >&2"), 0, "hi\n"},
      {"printf 'abc' | " + ssh() + "cat", 0, "abc"},
      {ssh() + "cat </dev/null", 0, ""},
  };
  for (const auto& c : cases) {
    Ran ran = sh(c.line);
    EXPECT_EQ(ran.status, c.status) << c.line << "\n" << ran.err;
    EXPECT_EQ(ran.out, c.out) << c.line;
  }
  EXPECT_TRUE(settles(1024));
}

TEST_F(SshDesktop, PortForwardingIsAdministrativelyProhibited) {
  // A free loopback port for the forwarding's listener.
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
  int port = ntohs(address.sin_port);
  ::close(probe);
  // The listener is up once the command runs; a connection through it opens "direct-tcpip".
  std::string line = "ssh " + openssh_options() + " -L " + std::to_string(port) +
                     ":127.0.0.1:9 local " + shell_quote("echo up; sleep 3") +
                     " | { read -r up; exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port) +
                     "; cat <&3; cat; }";
  Ran ran = sh(line);
  EXPECT_NE(ran.err.find("administratively prohibited"), std::string::npos) << ran.err;
  // The session itself went on and ended normally.
  EXPECT_EQ(ran.status, 0) << ran.err;
}

TEST_F(SshDesktop, ScpCopiesBothWaysUnchanged) {
  std::size_t megabytes = kDefaultScpMegabytes;
  if (const char* mb = std::getenv("VORNALITH_SSH_SCP_MB"))
    megabytes = std::strtoul(mb, nullptr, 10);
  std::string data(megabytes << 20, '\0');
  std::mt19937_64 random(7);
  for (auto& c : data)
    c = static_cast<char>(random());
  std::ofstream(scratch_->dir() / "original.bin", std::ios::binary) << data;
  std::string scp = "scp -O -q " + openssh_options() + " ";
  std::string remote = (scratch_->dir() / "remote.bin").string();
  Ran up = sh(scp + "original.bin local:" + shell_quote(remote));
  ASSERT_EQ(up.status, 0) << up.err;
  Ran down = sh(scp + "local:" + shell_quote(remote) + " back.bin");
  ASSERT_EQ(down.status, 0) << down.err;
  EXPECT_TRUE(slurp(remote) == data);
  EXPECT_TRUE(slurp(scratch_->dir() / "back.bin") == data);
}

// The exec line command of kest's own client, in line mode.
TEST_F(SshDesktop, ExecGivesOutputsCodeAndSignal) {
  kest::testing::LineSession line(*scratch_, {desktop_->local(), "local"});
  struct Case {
    std::string command;
    std::string result;
  };
  const Case cases[] = {
      {"exec echo hi; echo err >&2; exit 3",
       R"({"code":3,"ok":true,"stderr":"err\n","stdout":"hi\n"})"},
      {"exec true", R"({"code":0,"ok":true,"stderr":"","stdout":""})"},
      {"exec cat", R"({"code":0,"ok":true,"stderr":"","stdout":""})"},
      {"exec kill -KILL $$", R"({"code":null,"ok":true,"signal":"KILL","stderr":"","stdout":""})"},
      {"exec printf '\\377x'",
       "{\"code\":0,\"ok\":true,\"stderr\":\"\",\"stdout\":\"\xef\xbf\xbdx\"}"},
      {"exec", R"({"error":"missing command, for example `exec ls ~/Desktop`","ok":false})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(line.ask(c.command), c.result) << c.command;
  // Past 16 MiB a stream is cut, and the command still ends with its code.
  std::string big = line.ask("exec head -c 17000000 /dev/zero | tr '\\0' a; exit 4");
  EXPECT_NE(big.find("\"code\":4,"), std::string::npos);
  EXPECT_NE(big.find("\"stdout\":\"" + std::string(16'777'216, 'a') + "\""), std::string::npos);
  EXPECT_NE(big.find("\"truncated\":true"), std::string::npos);
  EXPECT_EQ(line.finish(), 0);

  // The host key was recorded for this desktop's configuration, privately.
  auto record = scratch_->config_folder() / "known_desktops";
  std::string text = slurp(record);
  std::string key = "local:" + std::filesystem::weakly_canonical(desktop_->config()).string();
  EXPECT_EQ(text.rfind(key + " ssh-ed25519 ", 0), 0u) << text;
  EXPECT_EQ(std::filesystem::status(record).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_TRUE(settles(1024));
}

TEST_F(SshDesktop, AChangedHostKeyIsRefusedAndTheRecordKept) {
  Ran first = scratch_->kest({desktop_->local(), "local", "exec", "true"});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  auto record = scratch_->config_folder() / "known_desktops";
  std::string key = "local:" + std::filesystem::weakly_canonical(desktop_->config()).string();
  std::string other =
      key + " ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIEbm9uZW9mdGhpc2lzYXJlYWxrZXlhdGFsbDAwMDAw\n";
  std::string saved = slurp(record);
  std::ofstream(record, std::ios::binary | std::ios::trunc) << other;
  Ran refused = scratch_->kest({desktop_->local(), "local", "exec", "true"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.out.find("has changed"), std::string::npos) << refused.out;
  EXPECT_EQ(slurp(record), other);
  std::ofstream(record, std::ios::binary | std::ios::trunc) << saved;
}

TEST_F(SshDesktop, KestSshWithoutATerminalPassesInputOutputAndStatus) {
  Ran ran = scratch_->kest(
      {desktop_->local(), "ssh", "local", "read", "x;", "echo", "got", "$x;", "exit", "5"},
      "hello\n");
  EXPECT_EQ(ran.status, 5) << ran.err;
  EXPECT_EQ(ran.out, "got hello\n");
  Ran failed = scratch_->kest({desktop_->local(), "ssh", "nosuchdesktop"});
  EXPECT_EQ(failed.status, 255);
  EXPECT_EQ(failed.err.rfind("Error: no connected desktop named nosuchdesktop", 0), 0u)
      << failed.err;
}

// A terminal session in tmux: the prompt, the size and its change, an interrupt, the status.
class Tmux {
 public:
  // A server of its own, on a socket of its own.
  Tmux(const std::string& name, const std::string& command)
      : name_(name), tmux_("tmux -f /dev/null -S /tmp/" + name + ".sock ") {
    run(tmux_ + "new-session -d -s " + name_ + " -x 100 -y 30 " + shell_quote(command));
  }
  ~Tmux() { run(tmux_ + "kill-server 2>/dev/null"); }
  void keys(const std::string& keys) { run(tmux_ + "send-keys -t " + name_ + " " + keys); }
  std::string screen() {
    std::string file = "/tmp/" + name_ + ".screen";
    run(tmux_ + "capture-pane -p -t " + name_ + " > " + file);
    return slurp(file);
  }
  // Waits up to 20 s for `text` on the screen.
  bool shows(const std::string& text) {
    for (int i = 0; i < 200; ++i) {
      if (screen().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  void resize(int columns, int rows) {
    run(tmux_ + "resize-window -t " + name_ + " -x " + std::to_string(columns) + " -y " +
        std::to_string(rows));
  }

 private:
  static void run(const std::string& line) { (void)std::system(line.c_str()); }
  std::string name_;
  std::string tmux_;
};

TEST_F(SshDesktop, TerminalSessionsFollowTheWindowAndPassInterruptsAndStatus) {
  std::string env = "cd " + shell_quote(scratch_->dir().string()) + " && export XDG_CONFIG_HOME=" +
                    shell_quote((scratch_->dir() / "config").string()) + " PS1='prompt> ' && ";
  struct Case {
    std::string name;
    std::string command;
  };
  const Case cases[] = {
      {"kest", std::string(KEST_EXE) + " " + desktop_->local() + " ssh local"},
      {"openssh", "ssh -tt " + openssh_options() + " local"},
  };
  for (const auto& c : cases) {
    Tmux tmux("vornalith-ssh-" + std::to_string(::getpid()) + "-" + c.name,
              env + c.command + "; echo ended=$?; sleep 60");
    tmux.keys(shell_quote("PS1='ready> '; stty size") + " Enter");
    ASSERT_TRUE(tmux.shows("30 100")) << c.name << "\n" << tmux.screen();
    tmux.resize(120, 40);
    tmux.keys(shell_quote("clear; stty size") + " Enter");
    EXPECT_TRUE(tmux.shows("40 120")) << c.name << "\n" << tmux.screen();
    tmux.keys(shell_quote("clear; sleep 100") + " Enter");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    tmux.keys("C-c");
    tmux.keys(shell_quote("echo after") + " Enter");
    EXPECT_TRUE(tmux.shows("\nafter")) << c.name << "\n" << tmux.screen();
    tmux.keys(shell_quote("exit 6") + " Enter");
    EXPECT_TRUE(tmux.shows("ended=6")) << c.name << "\n" << tmux.screen();
  }
  EXPECT_TRUE(settles(1024));
}

}  // namespace
}  // namespace vornalith::e2e
