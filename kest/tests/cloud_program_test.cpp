// The real `kest` against the real `vornalith-cloud` on loopback: pairing with the cloud's first
// code, the saved sign-in, the desktop list with a test desktop joined to the cloud, and sessions
// signalled through the cloud's hub, directly and through its TURN relay only.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>

#include "kest/config.hpp"
#include "kest/tests/program_support.hpp"
#include "kest/tests/test_desktop.hpp"
#include "peer/cloud_sign_in.hpp"
#include "peer/http_client.hpp"
#include "peer/tests/free_port.hpp"
#include "peer/tests/signaling_support.hpp"
#include "proto/tests/source_folder.hpp"

#ifdef CLOUD_EXE

namespace vornalith::kest {
namespace {

using testing::Ran;
using testing::Scratch;
using testing::TestDesktop;

// vornalith-cloud in a folder of its own, with `extra` options; its first administrator's pairing
// code.
class Cloud {
 public:
  explicit Cloud(const std::filesystem::path& dir, std::vector<std::string> extra = {}) {
    std::uint16_t http = ::vornalith::testing::free_port();
    std::uint16_t turn = ::vornalith::testing::free_port();
    url_ = "http://127.0.0.1:" + std::to_string(http);
    std::vector<std::string> words = {CLOUD_EXE,
                                      "--url",
                                      url_,
                                      "--listen",
                                      "127.0.0.1:" + std::to_string(http),
                                      "--turn-ip",
                                      "127.0.0.1",
                                      "--turn-port",
                                      std::to_string(turn),
                                      "--data",
                                      (dir / "cloud.db").string()};
    words.insert(words.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& w : words)
      argv.push_back(w.data());
    argv.push_back(nullptr);
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 2);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    char buffer[512];
    while (text.find("vornalith cloud on") == std::string::npos) {
      ssize_t n = ::read(out[0], buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    const std::string marker = "sign in with pairing code ";
    auto at = text.find(marker);
    if (at != std::string::npos) {
      auto end = text.find_first_of(" \n", at + marker.size());
      code_ = text.substr(at + marker.size(), end - at - marker.size());
      while (!code_.empty() && code_.back() == '.')
        code_.pop_back();
    }
  }
  ~Cloud() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& url() const { return url_; }
  const std::string& code() const { return code_; }

 private:
  pid_t pid_ = -1;
  std::string url_;
  std::string code_;
};

// A desktop token of the signed-in account: a pairing code made with the controller token, then
// redeemed as the desktop would.
std::string desktop_token(const std::string& url, const std::string& controller,
                          const std::string& name) {
  rt::Runtime runtime(1);
  return runtime.block_on(
      [](std::string url, std::string controller, std::string name) -> boost::asio::awaitable<std::string> {
        peer::cloud::Request request;
        request.method = "POST";
        request.url = peer::cloud::url(url, "/api/pairings");
        request.headers.emplace_back("Authorization", "Bearer " + controller);
        request.headers.emplace_back("Content-Type", "application/json");
        request.body = R"({"kind":"desktop","name":")" + name + R"("})";
        auto answer = co_await peer::cloud::http().send(std::move(request));
        if (!answer.ok()) {
          ADD_FAILURE() << answer.error().joined();
          co_return std::string();
        }
        auto made = peer::cloud::check(std::move(answer).value());
        if (!made.ok() || made.value().find("code") == nullptr) {
          ADD_FAILURE() << (made.ok() ? made.value().to_string() : made.error().joined());
          co_return std::string();
        }
        std::string code = made.value().find("code")->string();
        auto minted = co_await peer::cloud::pair(url, code);
        if (!minted.ok()) {
          ADD_FAILURE() << minted.error().joined();
          co_return std::string();
        }
        co_return minted.value().token;
      }(url, controller, name));
}

class KestCloud : public ::testing::Test {
 protected:
  Scratch scratch_;
  Cloud cloud_{scratch_.dir()};
};

TEST_F(KestCloud, PairListAndDriveADesktopThroughTheCloud) {
  ASSERT_FALSE(cloud_.code().empty());
  Ran refused = scratch_.kest({"pair", "WRONG-CODE", "--cloud", cloud_.url()});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_FALSE(std::filesystem::exists(scratch_.config_folder() / "kest.toml"));

  // Saved exactly as typed, trailing slash included; called without it.
  Ran paired = scratch_.kest({"pair", cloud_.code(), "--cloud", cloud_.url() + "/"});
  ASSERT_EQ(paired.status, 0) << paired.err;
  EXPECT_EQ(paired.out.rfind("Signed in as ", 0), 0u) << paired.out;
  EXPECT_EQ(paired.out.back(), '\n');
  struct stat info {};
  ASSERT_EQ(::stat((scratch_.config_folder() / "kest.toml").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  auto saved = from_toml(testing::slurp(scratch_.config_folder() / "kest.toml"));
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved.value().cloud, cloud_.url() + "/");

  Ran empty = scratch_.kest({"ls"});
  EXPECT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(empty.out, "");

  TestDesktop desktop("lab");
  desktop.join_cloud(cloud_.url(), desktop_token(cloud_.url(), saved.value().token, "lab"));
  Ran listed;
  for (int i = 0; i < 50; ++i) {
    listed = scratch_.kest({"ls"});
    if (!listed.out.empty()) break;
    ::usleep(100'000);
  }
  EXPECT_EQ(listed.status, 0) << listed.err;
  ASSERT_NE(listed.out.find("\"name\":\"lab\""), std::string::npos) << listed.out;
  EXPECT_EQ(std::count(listed.out.begin(), listed.out.end(), '\n'), 1);

  Ran shot = scratch_.kest({"lab", "screenshot"});
  EXPECT_EQ(shot.status, 0) << shot.err;
  auto path_at = shot.out.find("\"path\":\"lab-");
  ASSERT_NE(path_at, std::string::npos) << shot.out;
  auto name_end = shot.out.find('"', path_at + 8);
  std::string name = shot.out.substr(path_at + 8, name_end - path_at - 8);
  EXPECT_EQ(testing::slurp(scratch_.dir() / name).size(), testing::kScreenshotBytes);

  // Only through the cloud's TURN relay.
  Ran relayed = scratch_.kest({"--relay", "lab", "clipboard", "set", "via relay"});
  EXPECT_EQ(relayed.status, 0) << relayed.err;
  EXPECT_EQ(relayed.out, "{\"ok\":true}\n");
  auto seen = desktop.seen();
  ASSERT_TRUE(seen.clipboard);
  EXPECT_EQ(std::get<clipboard::Text>(*seen.clipboard).text, "via relay");

  // The environment's token wins over the saved one; an unknown token is refused by the cloud.
  Ran bad = scratch_.kest({"ls"}, {}, {"VORNALITH_TOKEN=vt_nope_nope"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "");
}

// One kest after another through the relay only, with one token: each releases its allocations
// before it exits, so the relay's limit of allocations per token is never reached. The count is
// VORNALITH_RELAY_COMMANDS (by default enough to pass that limit several times over).
TEST_F(KestCloud, SingleRelayedCommandsInARowAllSucceed) {
  const char* wanted = std::getenv("VORNALITH_RELAY_COMMANDS");
  const int commands = wanted && std::atoi(wanted) > 0 ? std::atoi(wanted) : 40;
  ASSERT_FALSE(cloud_.code().empty());
  Ran paired = scratch_.kest({"pair", cloud_.code(), "--cloud", cloud_.url()});
  ASSERT_EQ(paired.status, 0) << paired.err;
  auto saved = from_toml(testing::slurp(scratch_.config_folder() / "kest.toml"));
  ASSERT_TRUE(saved.ok());
  TestDesktop desktop("lab");
  desktop.join_cloud(cloud_.url(), desktop_token(cloud_.url(), saved.value().token, "lab"));
  for (int i = 0; i < 50 && scratch_.kest({"ls"}).out.empty(); ++i)
    ::usleep(100'000);
  for (int i = 0; i < commands; ++i) {
    Ran status = scratch_.kest({"--relay", "lab", "status"});
    ASSERT_EQ(status.status, 0) << "command " << i + 1 << ": " << status.err;
    ASSERT_NE(status.out.find("\"ok\":true"), std::string::npos) << status.out;
  }
}

// The sign-in double of the cloud's identity provider (cloud/tests/issuer_double.py); it ends
// when its standard input closes.
class Issuer {
 public:
  Issuer()
      : child_({"/usr/bin/python3", (test_files::source_folder(__FILE__).parent_path().parent_path() /
                                     "cloud" / "tests" / "issuer_double.py")
                                        .string()}) {
    auto port = child_.line();
    if (port) url_ = "http://127.0.0.1:" + *port;
  }

  const std::string& url() const { return url_; }
  // A person at the provider confirms the code a device was given; the provider's answer.
  std::string approve(const std::string& code) const {
    std::string line = "curl -sS -X POST --data-urlencode " +
                       testing::shell_quote("user_code=" + code) + " " +
                       testing::shell_quote(url_ + "/device");
    std::string answer;
    std::FILE* pipe = ::popen(line.c_str(), "r");
    if (pipe == nullptr) return answer;
    char buffer[256];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
      answer.append(buffer, n);
    ::pclose(pipe);
    return answer;
  }

 private:
  peer::testing::Child child_;
  std::string url_;
};

TEST(KestLogin, SignsInThroughTheCloudsIdentityProvider) {
  Scratch scratch;
  Issuer issuer;
  ASSERT_FALSE(issuer.url().empty()) << "issuer_double.py did not start";
  Cloud cloud(scratch.dir(), {"--oidc-issuer", issuer.url(), "--oidc-client-id", "vornalith"});

  testing::LineSession login(scratch, {"login", "--cloud", cloud.url()});
  // "Open URL and confirm the code CODE" once the cloud has started the device sign-in.
  const std::string marker = " and confirm the code ";
  std::string shown;
  for (int i = 0; i < 200 && shown.find('\n') == std::string::npos; ++i) {
    ::usleep(50'000);
    shown = testing::slurp(scratch.dir() / "stderr");
  }
  ASSERT_EQ(shown.rfind("Open " + issuer.url() + "/device", 0), 0u) << shown;
  auto at = shown.find(marker);
  ASSERT_NE(at, std::string::npos) << shown;
  std::string code = shown.substr(at + marker.size(), shown.find('\n') - at - marker.size());
  EXPECT_EQ(issuer.approve(code), "approved");

  std::string out = login.rest();
  EXPECT_EQ(login.finish(), 0) << testing::slurp(scratch.dir() / "stderr");
  EXPECT_EQ(out.rfind("Signed in as ", 0), 0u) << out;
  struct stat info {};
  ASSERT_EQ(::stat((scratch.config_folder() / "kest.toml").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  auto saved = from_toml(testing::slurp(scratch.config_folder() / "kest.toml"));
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved.value().cloud, cloud.url());

  // The saved sign-in is one the cloud takes.
  Ran listed = scratch.kest({"ls"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out, "");
}

}  // namespace
}  // namespace vornalith::kest

#endif
