// The portal screen-share session against answers the headless desktop cannot give: a portal on
// the test's own session bus (screencast_portal.py) that speaks the real ScreenCast interface and
// plays a desktop that does not know the stored restore token and asks its user, who shares or
// refuses, and Start answers without a token or without a stream.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>

#include "bridge/capture/linux/tests/mutter_support.hpp"
#include "bridge/capture/linux/wayland.hpp"
#include "bridge/capture/tests/test_support.hpp"
#include "bridge/input/tests/desktop_support.hpp"
#include "proto/tests/source_folder.hpp"
#include "proto/tests/time_limits.hpp"

namespace vornalith::capture::linux::wayland {
namespace {

using namespace std::chrono_literals;
using testing_support::read_file;
using testing_support::ScopedEnv;

constexpr auto kStartWait = 20s;
// What the portal knows and hands out (screencast_portal.py).
constexpr char kKnownToken[] = "5d1e7c3a-2b4f-4a6e-9c8d-7e6f5a4b3c2d";
constexpr char kNewToken[] = "9f0c2a4e-1b3d-4c5e-8f7a-6b5c4d3e2f1a";
constexpr char kStaleToken[] = "0a1b2c3d-4e5f-4a6b-8c7d-9e8f7a6b5c4d";
constexpr bridge::Screen kShared{77, 1024, 768, 1024, 768};

// A session bus of the test's own, with nothing on it that D-Bus could start by itself; the
// process's session bus address points at it while the object lives.
class PrivateBus {
 public:
  explicit PrivateBus(const std::filesystem::path& folder) {
    const auto config = folder / "bus.conf";
    std::ofstream(config) << "<busconfig><type>session</type><listen>unix:dir=" << folder.string()
                          << "</listen><policy context=\"default\"><allow send_destination=\"*\" "
                             "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/>"
                             "</policy></busconfig>\n";
    daemon_.emplace(std::vector<std::string>{"dbus-daemon", "--config-file=" + config.string(),
                                             "--nofork", "--print-address=1"},
                    -1, (folder / "bus.log").string());
    if (auto address = daemon_->line(20s)) address_.emplace("DBUS_SESSION_BUS_ADDRESS", *address);
  }
  bool ready() const { return address_.has_value(); }

 private:
  std::optional<bridge::input::testing::Child> daemon_;
  std::optional<ScopedEnv> address_;
};

// share() on a thread of its own, waited for at most `kStartWait` (times the time scale).
std::optional<Result<bridge::Screen>> share_within_limit() {
  auto outcome = std::make_shared<std::promise<Result<bridge::Screen>>>();
  std::future<Result<bridge::Screen>> started = outcome->get_future();
  std::thread([outcome] { outcome->set_value(share()); }).detach();
  if (started.wait_for(test_time::limit(kStartWait)) != std::future_status::ready)
    return std::nullopt;
  return started.get();
}

TEST(ScreencastPortal, StoredTokenAndTheUsersChoice) {
  struct Case {
    const char* what;
    const char* mode;
    std::optional<std::string> stored;
    // What the portal says it did: restored the choice of a token, or asked the user.
    std::string portal_saw;
    // The error's cause when the start fails; empty when it shares.
    std::string failure;
    // The token file's content afterwards.
    std::string token_after;
    bool restorable_session;
  };
  const std::string stale = kStaleToken, known = kKnownToken, fresh = kNewToken;
  const Case cases[] = {
      {"a known token shares without asking", "allow", known, "restored " + known, "", known, true},
      {"a stale token is ignored; the user's new choice replaces it", "allow", stale,
       "dialog " + stale, "", fresh, true},
      {"no stored token asks the user", "allow", std::nullopt, "dialog -", "", fresh, true},
      {"a refused dialog fails the start and keeps the stale token", "refuse", stale,
       "dialog " + stale, "ScreenCast.Start was refused by the user (response 1)", stale, false},
      {"an answer without a token keeps the old file; the session is not restorable", "no-token",
       stale, "dialog " + stale, "", stale, false},
      {"an answer without a stream stores its token, then fails", "no-stream", stale,
       "dialog " + stale, "the portal shared no screen", fresh, false},
  };

  set_input_probe([] { return true; });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    char made[] = "/tmp/vornalith-portal-double-XXXXXX";
    ASSERT_TRUE(::mkdtemp(made));
    const std::filesystem::path folder = made;
    const std::unique_ptr<const char, void (*)(const char*)> removed(
        made, [](const char* path) { std::filesystem::remove_all(path); });
    ScopedEnv config("XDG_CONFIG_HOME", (folder / "config").string());
    if (c.stored) {
      std::filesystem::create_directories(token_path().parent_path());
      std::ofstream(token_path()) << *c.stored;
    }
    {
      PrivateBus bus(folder);
      ASSERT_TRUE(bus.ready()) << read_file(folder / "bus.log");
      bridge::input::testing::Child portal_process(
          {"/usr/bin/python3",
           (test_files::source_folder(__FILE__) / "screencast_portal.py").string(), c.mode,
           kKnownToken},
          -1, (folder / "portal.log").string());
      // A Python program with GLib's bindings to load: seconds on a loaded machine.
      ASSERT_EQ(portal_process.line(30s).value_or("nothing"), "ready")
          << read_file(folder / "portal.log");

      auto shared = share_within_limit();
      ASSERT_TRUE(shared) << "the start did not end";
      EXPECT_EQ(portal_process.line(20s).value_or("nothing"), c.portal_saw);
      if (c.failure.empty()) {
        ASSERT_TRUE(shared->ok()) << shared->error().joined();
        EXPECT_EQ(shared->value(), kShared);
        auto session = portal(false);
        ASSERT_TRUE(session.ok());
        EXPECT_EQ(session.value()->restorable, c.restorable_session);
      } else {
        ASSERT_FALSE(shared->ok());
        EXPECT_EQ(shared->error().message(), "share the screen through the portal");
        EXPECT_NE(shared->error().joined().find(c.failure), std::string::npos)
            << shared->error().joined();
        EXPECT_FALSE(portal(false).ok());
      }
      EXPECT_EQ(read_file(token_path()), c.token_after);
      drop_session();
      forget();
    }
  }
  set_input_probe(nullptr);
}

}  // namespace
}  // namespace vornalith::capture::linux::wayland
