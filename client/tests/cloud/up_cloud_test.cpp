// `vornalith up` against the cloud's own API (the cloud core on SQLite behind a loopback front),
// run as a person runs it, in a private home with the systemd stand-ins on PATH.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "client/config.hpp"
#include "client/tests/cloud/cloud_front.hpp"
#include "client/tests/support.hpp"
#include "peer/local_client.hpp"

namespace vornalith::client {
namespace {

using testing::read_file;

class UpAgainstTheCloud : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(bin_);
    std::filesystem::copy_file(VORNALITH_EXE, bin_ / "vornalith");
    std::filesystem::copy_file(VORNALITH_BRIDGE_EXE, bin_ / "vornalith-bridge");
    env_.set("PATH", std::string(CLIENT_TEST_DIR) + ":" + std::getenv("PATH"));
    env_.set("HOME", dir_.path().string());
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME",
                             "VORNALITH_CLOUD", "VORNALITH_SERVICE", "FAKE_NO_DESKTOP",
                             "FAKE_SERVICE", "FAKE_CONNECTED", "FAKE_FAIL", "FAKE_VERSION"}) {
      env_.set(name, std::nullopt);
    }
    env_.set("FAKE_LOG", (dir_.path() / "systemd.log").string());
    env_.set("FAKE_PIDFILE", pidfile_.string());
    env_.set("FAKE_SOCKET", peer::local::endpoint(config_).string());
  }
  void TearDown() override {
    if (std::filesystem::exists(pidfile_)) ::kill(std::stoi(read_file(pidfile_)), SIGKILL);
  }
  testing::Ran vornalith(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), (bin_ / "vornalith").string());
    return testing::run_program(arguments);
  }

  testing::TempDir dir_;
  testing::Env env_;
  std::filesystem::path bin_ = dir_.path() / "bin";
  std::filesystem::path config_ = dir_.path() / ".config" / "vornalith" / "client.toml";
  std::filesystem::path pidfile_ = dir_.path() / "desktop.pid";
  testing::CloudFront front_;
};

TEST_F(UpAgainstTheCloud, APairingCodeBecomesADesktopToken) {
  std::string code = front_.desktop_code("office-pc");
  ASSERT_FALSE(code.empty());
  auto up = vornalith({"up", "--cloud", front_.url() + "/", "--code", code});
  // Joined, saved and started, then through the permission wizard to its end.
  EXPECT_EQ(up.status, 0) << up.err;
  EXPECT_TRUE(up.err.starts_with("Joined " + front_.url() +
                                 " as office-pc.\nStarted the systemd user unit vornalith.service, "
                                 "running vornalith 0.4.10.\n"))
      << up.err;
  struct stat st {};
  ASSERT_EQ(::stat(config_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto saved = Config::load(config_);
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved.value().cloud, front_.url());
  EXPECT_EQ(saved.value().name, "office-pc");
  EXPECT_TRUE(saved.value().token.starts_with("vlt_")) << saved.value().token;

  // The cloud knows the token as a desktop's.
  auto me = front_.cloud().call(
      cloud::testing::request("GET", "/api/me", cloud::testing::bearer(saved.value().token)));
  EXPECT_EQ(me.status, 200);
  EXPECT_NE(me.body.find("\"kind\":\"desktop\""), std::string::npos) << me.body;

  // The code is spent; the saved token is what a second run uses.
  auto again = vornalith({"up", "--cloud", front_.url(), "--code", code});
  EXPECT_TRUE(again.err.starts_with("Joined " + front_.url() +
                                    " as office-pc.\nKept the systemd user unit "
                                    "vornalith.service, running vornalith 0.4.10.\n"))
      << again.err;
  EXPECT_EQ(Config::load(config_).value().token, saved.value().token);

  auto status = vornalith({"status", "--json"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_EQ(status.out, "{\"agent_cursor\":\"retro\",\"cloud\":\"" + front_.url() +
                            "\",\"connected\":true,\"error\":null,\"missing\":[],\"name\":"
                            "\"office-pc\",\"needed\":[],\"running\":true,\"signed_in\":true,"
                            "\"starting\":false}\n");
}

TEST_F(UpAgainstTheCloud, AWrongCodeIsTheCloudsRefusal) {
  auto up = vornalith({"up", "--cloud", front_.url(), "--code", "AAAAA-AAAAA"});
  EXPECT_EQ(up.status, 1);
  EXPECT_TRUE(up.err.starts_with("Error: ")) << up.err;
  EXPECT_EQ(up.err.find("Joined"), std::string::npos) << up.err;
  EXPECT_FALSE(std::filesystem::exists(config_));
  // Without a code, a cloud without sign-in asks for one.
  auto none = vornalith({"up", "--cloud", front_.url() + "/"});
  EXPECT_EQ(none.err, "Error: " + front_.url() +
                          " needs a pairing code: choose Add a desktop there and pass --code\n");
}

}  // namespace
}  // namespace vornalith::client
