// Input on Wayland through the portal's RemoteDesktop session, on a headless mutter desktop (which
// offers no virtual keyboard or pointer of its own). Each start shows the portal's consent dialog;
// the tests answer it through the accessibility layer, so the portal, the dialog and the injection
// are all real.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sstream>

#include "bridge/capture/linux/tests/mutter_support.hpp"
#include "bridge/capture/linux/wayland.hpp"
#include "bridge/input/injector.hpp"
#include "bridge/input/tests/desktop_support.hpp"

namespace vornalith::capture::linux::wayland {
namespace {

using namespace std::chrono_literals;
using bridge::input::testing::Child;
using bridge::input::testing::Seen;
using testing_support::MutterDesktop;
using testing_support::read_file;

constexpr auto kDialogWait = 30s;
constexpr long kKeysymReturn = 0xff0d;
constexpr long kKeysymTab = 0xff09;

std::filesystem::path here() {
  return std::filesystem::path(__FILE__).parent_path();
}

class PortalInput : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    drop_session();
    forget();
    set_input_probe(nullptr);
    set_test_source(false);
    desktop_ = new MutterDesktop();
  }
  static void TearDownTestSuite() {
    drop_session();
    forget();
    delete desktop_;
    desktop_ = nullptr;
  }
  void SetUp() override {
    if (!desktop_->ready()) GTEST_FAIL() << desktop_->why_not();
  }

  // Starts sharing while a user answers the dialog with `answer` ("share" or "cancel").
  static Result<bridge::Screen> share_answering(const std::string& answer) {
    auto started = std::async(std::launch::async, [] { return share(); });
    Child user({"/usr/bin/python3", (here() / "portal_dialog.py").string(), answer, "20"});
    EXPECT_EQ(user.line(kDialogWait).value_or("no dialog"), "answered");
    if (started.wait_for(kDialogWait) != std::future_status::ready)
      return Error("the start did not end after the dialog was answered");
    return started.get();
  }

  static MutterDesktop* desktop_;
};
MutterDesktop* PortalInput::desktop_ = nullptr;

TEST_F(PortalInput, RefusedDialogFailsTheStartAndKeepsTheToken) {
  const std::string token = "0b5a3f6e-4c1d-4e2f-9a7b-1c2d3e4f5a6b";
  std::filesystem::create_directories(token_path().parent_path());
  std::ofstream(token_path()) << token;
  auto refused = share_answering("cancel");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "share the screen through the portal");
  EXPECT_NE(refused.error().joined().find("refused by the user"), std::string::npos)
      << refused.error().joined();
  EXPECT_EQ(read_file(token_path()), token);
  EXPECT_TRUE(restorable());
  EXPECT_FALSE(portal(false).ok());
}

TEST_F(PortalInput, TextAndKeysReachAWindow) {
  auto shared = share_answering("share");
  ASSERT_TRUE(shared.ok()) << shared.error().joined();
  auto session = portal(false);
  ASSERT_TRUE(session.ok());
  EXPECT_EQ(session.value()->input, Portal::Input::kPortal);

  Child recorder({"/usr/bin/python3", (here() / "wayland_recorder.py").string()});
  ASSERT_EQ(recorder.line().value_or("nothing"), "ready");

  bridge::input::Platform platform;
  platform.wayland_input = [] { return input(); };
  bridge::input::Backend backend = bridge::input::injector(platform);
  ASSERT_TRUE(std::holds_alternative<bridge::input::WaylandQueue>(backend));
  auto inject = [&](const vornalith::Input& event) {
    auto failed = bridge::input::inject(backend, platform, event);
    EXPECT_FALSE(failed) << (failed ? failed->error.joined() : "");
  };
  // The seen events of one kind, until `count` of them came or nothing more comes.
  auto seen = [&](const std::string& type, std::size_t count) {
    std::vector<Seen> out;
    while (out.size() < count) {
      auto line = recorder.line(type == "motion" ? 2s : 10s);
      if (!line) break;
      if (auto s = Seen::parse(*line); s && s->type == type) out.push_back(*s);
    }
    return out;
  };

  // The compositor adds the session's keyboard to the seat at its first key, and a window asks for
  // keys only once it has seen the seat gain a keyboard: keys before that are lost to it. A key
  // of no consequence makes the keyboard; the window then takes the focus.
  inject(vornalith::input::Key{"Shift", true});
  inject(vornalith::input::Key{"Shift", false});
  for (auto line = recorder.line(10s); line != "focus"; line = recorder.line(10s))
    ASSERT_TRUE(line) << "the window never got the keyboard focus";

  // Text goes as keysyms: a line feed is Return and a tab is Tab, not the control characters.
  inject(vornalith::input::Text{"aZ\n\t"});
  std::vector<long> pressed;
  for (auto line = recorder.line(10s); line; line = recorder.line(10s)) {
    auto k = Seen::parse(*line);
    if (!k || k->type != "key") continue;
    if (k->down && k->b != 0xffe1) pressed.push_back(k->b);  // Z may bring a Shift of its own
    if (!k->down && k->b == kKeysymTab) break;
  }
  EXPECT_EQ(pressed, (std::vector<long>{'a', 'Z', kKeysymReturn, kKeysymTab}));

  // A named key goes by its input event code.
  inject(vornalith::input::Key{"Escape", true});
  inject(vornalith::input::Key{"Escape", false});
  auto escape = seen("key", 2);
  ASSERT_EQ(escape.size(), 2u);
  EXPECT_EQ(escape[0].b, 0xff1b);
  EXPECT_TRUE(escape[0].down);
  EXPECT_FALSE(escape[1].down);
}

}  // namespace
}  // namespace vornalith::capture::linux::wayland
