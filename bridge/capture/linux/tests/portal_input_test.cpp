// Input on Wayland through the portal's RemoteDesktop session, on a headless mutter desktop (which
// offers no virtual keyboard or pointer of its own). Each start shows the portal's consent dialog;
// the tests answer it through the accessibility layer, so the portal, the dialog and the injection
// are all real.
//
// Nothing here waits without a limit: a start the dialog never ends is left on its own thread,
// and the desktop's end (which closes the bus) makes it fail.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "bridge/capture/linux/tests/mutter_support.hpp"
#include "bridge/capture/linux/wayland.hpp"
#include "bridge/input/injector.hpp"
#include "bridge/input/tests/desktop_support.hpp"
#include "proto/tests/source_folder.hpp"
#include "proto/tests/time_limits.hpp"

namespace vornalith::capture::linux::wayland {
namespace {

using namespace std::chrono_literals;
using bridge::input::testing::Child;
using bridge::input::testing::Seen;
using testing_support::kMutterHeight;
using testing_support::kMutterWidth;
using testing_support::MutterDesktop;
using testing_support::read_file;

// The dialog helper's own limit, and the test's for its answer and for the start that follows
// (each times the tests' time scale).
constexpr int kDialogSeconds = 40;
constexpr auto kDialogWait = 45s;
constexpr auto kStartAfterAnswer = 20s;
// How long a window gets to report an event (the compositor lays a new window out first).
constexpr auto kEventWait = 20s;
// A move the window did not report within the wait is sent again, this many times at most.
constexpr auto kMoveWait = 2s;
constexpr int kMoveAttempts = 5;
constexpr long kKeysymReturn = 0xff0d;
constexpr long kKeysymTab = 0xff09;
constexpr long kKeysymEscape = 0xff1b;
constexpr long kKeysymShiftLeft = 0xffe1;

std::filesystem::path here() {
  return test_files::source_folder(__FILE__);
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

  // Starts sharing while a user answers the dialog with `answer` ("share" or "cancel"). The start
  // runs on a thread of its own that the test never waits for beyond its limits.
  static Result<bridge::Screen> share_answering(const std::string& answer) {
    auto outcome = std::make_shared<std::promise<Result<bridge::Screen>>>();
    std::future<Result<bridge::Screen>> started = outcome->get_future();
    std::thread([outcome] { outcome->set_value(share()); }).detach();
    Child user(
        {"/usr/bin/python3", (here() / "portal_dialog.py").string(), answer,
         std::to_string(test_time::limit(std::chrono::seconds(kDialogSeconds)).count() / 1000)});
    const auto answered = user.line(kDialogWait);
    if (answered != "answered") return Error("nobody could answer the portal's dialog in time");
    if (started.wait_for(test_time::limit(kStartAfterAnswer)) != std::future_status::ready)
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
  EXPECT_EQ(refused.error().message(), "share the screen through the portal")
      << refused.error().joined();
  EXPECT_NE(refused.error().joined().find("refused by the user"), std::string::npos)
      << refused.error().joined();
  EXPECT_EQ(read_file(token_path()), token);
  EXPECT_TRUE(restorable());
  EXPECT_FALSE(portal(false).ok());
}

TEST_F(PortalInput, KeysTextAndPointerReachAWindow) {
  auto shared = share_answering("share");
  ASSERT_TRUE(shared.ok()) << shared.error().joined();
  auto session = portal(false);
  ASSERT_TRUE(session.ok());
  EXPECT_EQ(session.value()->input, Portal::Input::kPortal);
  EXPECT_EQ(shared.value().pixel_width, static_cast<std::uint32_t>(kMutterWidth));

  // A window over the whole screen: its coordinates are the stream's.
  Child recorder({"/usr/bin/python3", (here() / "wayland_recorder.py").string(), "--fullscreen"});
  ASSERT_EQ(recorder.line().value_or("nothing"), "ready");
  // The session's keyboard and pointer are on the seat from its start: the window takes the focus
  // and sees the pointer enter before any key or move was sent.
  bool focus = false, entered = false;
  for (auto line = recorder.line(kEventWait); line && !(focus && entered);
       line = recorder.line(kEventWait)) {
    focus = focus || *line == "focus";
    entered = entered || line->starts_with("enter ");
  }
  ASSERT_TRUE(focus) << "the window never got the keyboard focus";
  ASSERT_TRUE(entered) << "the pointer never entered the window";

  bridge::input::Platform platform;
  platform.wayland_input = [] { return input(); };
  bridge::input::Backend backend = bridge::input::injector(platform);
  ASSERT_TRUE(std::holds_alternative<bridge::input::WaylandQueue>(backend));
  auto inject = [&](const vornalith::Input& event) {
    auto failed = bridge::input::inject(backend, platform, event);
    EXPECT_FALSE(failed) << (failed ? failed->error.joined() : "");
  };
  // The events of one kind the window reports, until `count` of them came or none comes in time.
  auto seen = [&](const std::string& type, std::size_t count) {
    std::vector<Seen> out;
    while (out.size() < count) {
      auto line = recorder.line(kEventWait);
      if (!line) break;
      if (auto s = Seen::parse(*line); s && s->type == type) out.push_back(*s);
    }
    return out;
  };

  // The very first key arrives. Text goes as keysyms: a line feed is Return and a tab is Tab,
  // not the control characters.
  inject(vornalith::input::Text{"aZ\n\t"});
  std::vector<long> pressed;
  for (auto line = recorder.line(kEventWait); line; line = recorder.line(kEventWait)) {
    auto k = Seen::parse(*line);
    if (!k || k->type != "key") continue;
    if (k->down && k->b != kKeysymShiftLeft) pressed.push_back(k->b);  // Z may bring a Shift
    if (!k->down && k->b == kKeysymTab) break;
  }
  EXPECT_EQ(pressed, (std::vector<long>{'a', 'Z', kKeysymReturn, kKeysymTab}));

  // A named key goes by its input event code.
  inject(vornalith::input::Key{"Escape", true});
  inject(vornalith::input::Key{"Escape", false});
  auto escape = seen("key", 2);
  ASSERT_EQ(escape.size(), 2u);
  EXPECT_EQ(escape[0].b, kKeysymEscape);
  EXPECT_TRUE(escape[0].down);
  EXPECT_FALSE(escape[1].down);

  // Absolute moves land on the stream's coordinates. The compositor shows a new window at its
  // own size first and covers the screen with it a moment later: a move that went to the screen
  // beside the window is sent again.
  struct Point {
    std::int32_t x, y;
  };
  for (const Point p : {Point{100, 200}, Point{kMutterWidth - 40, kMutterHeight / 2}}) {
    const std::string motion = "motion " + std::to_string(p.x) + " " + std::to_string(p.y);
    const std::string enter = "enter " + std::to_string(p.x) + " " + std::to_string(p.y);
    bool arrived = false;
    std::vector<std::string> others;
    for (int attempt = 0; attempt < kMoveAttempts && !arrived; ++attempt) {
      inject(vornalith::input::Move{p.x, p.y});
      for (auto line = recorder.line(kMoveWait); line; line = recorder.line(kMoveWait)) {
        arrived = *line == motion || *line == enter;
        if (arrived) break;
        others.push_back(*line);
      }
    }
    EXPECT_TRUE(arrived) << "the pointer did not come to " << p.x << "," << p.y
                         << "; the window saw " << ::testing::PrintToString(others);
  }
  // A click where the pointer is.
  inject(vornalith::input::Button{vornalith::Button::kLeft, true});
  inject(vornalith::input::Button{vornalith::Button::kLeft, false});
  auto click = seen("button", 2);
  ASSERT_EQ(click.size(), 2u);
  EXPECT_TRUE(click[0].down);
  EXPECT_FALSE(click[1].down);
  EXPECT_EQ(click[0].a, 1);
}

}  // namespace
}  // namespace vornalith::capture::linux::wayland
