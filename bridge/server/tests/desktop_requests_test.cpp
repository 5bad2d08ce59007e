// The real vornalith-bridge on a headless X server (no test source): the desktop-facing requests
// from ready to the final release, with xdotool as the independent witness of the pointer.
#include <gtest/gtest.h>

#include "bridge/server/tests/bridge_process.hpp"

namespace vornalith::bridge {
namespace desktop_requests_test {

using namespace std::chrono_literals;
using testing::BridgeProcess;
namespace in = vornalith::input;

class DesktopRequests : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { desktop_ = new testing::Desktop(); }
  static void TearDownTestSuite() {
    delete desktop_;
    desktop_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(desktop_->ok()) << desktop_->why_not();
    bridge_ = std::make_unique<BridgeProcess>(desktop_->env(), std::vector<std::string>{});
    ready_ = bridge_->ready();
    screen_ = ready_.screen;
  }

  // The event answering input job `id`.
  event::Completed input(std::uint64_t id, std::uint64_t owner,
                         std::vector<vornalith::Input> events, std::optional<Screen> screen) {
    EXPECT_TRUE(bridge_->send(request::Input{id, owner, std::move(events), screen}));
    auto e = bridge_->next_of<event::Completed>(20s);
    if (!e) {
      ADD_FAILURE() << "no completed for " << id << "; " << bridge_->err();
      return {};
    }
    return std::get<event::Completed>(e->message);
  }

  std::string pointer() {
    return testing::run({"xdotool", "getmouselocation", "--shell"}, desktop_->env()).out;
  }

  static testing::Desktop* desktop_;
  std::unique_ptr<BridgeProcess> bridge_;
  event::Ready ready_;
  Screen screen_;
};

testing::Desktop* DesktopRequests::desktop_ = nullptr;

TEST_F(DesktopRequests, ReadyReportsTheXScreen) {
  EXPECT_EQ(screen_.width, 1280u);
  EXPECT_EQ(screen_.height, 800u);
  EXPECT_EQ(screen_.pixel_width, 1280u);
  EXPECT_EQ(screen_.pixel_height, 800u);
}

TEST_F(DesktopRequests, InputMovesThePointerAndAStaleScreenIsRefused) {
  EXPECT_EQ(input(1, 7, {in::Move{321, 123}}, screen_), (event::Completed{1, std::nullopt, {}}));
  EXPECT_NE(pointer().find("X=321\nY=123\n"), std::string::npos) << pointer();

  // Coordinates meant for another screen size are not applied.
  Screen stale = screen_;
  stale.width = 640;
  auto refused = input(2, 7, {in::Move{10, 10}}, stale);
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->message,
            "display geometry changed; take another screenshot before input");
  EXPECT_NE(pointer().find("X=321\nY=123\n"), std::string::npos) << pointer();
}

TEST_F(DesktopRequests, CheckInputMovesThePointerAndPutsItBack) {
  ASSERT_EQ(input(1, 7, {in::Move{200, 200}}, std::nullopt).error, std::nullopt);
  ASSERT_TRUE(bridge_->send(request::CheckInput{2}));
  auto checked = bridge_->next_of<event::InputChecked>(20s);
  ASSERT_TRUE(checked) << bridge_->err();
  const auto& c = std::get<event::InputChecked>(checked->message);
  EXPECT_EQ(c.id, 2u);
  EXPECT_EQ(c.check.result, Outcome::kOk) << c.check.detail;
  EXPECT_NE(pointer().find("X=200\nY=200\n"), std::string::npos) << pointer();
}

TEST_F(DesktopRequests, HeldInputIsReleasedForItsOwnerAndAtTheEnd) {
  ASSERT_EQ(input(1, 7, {in::Button{Button::kLeft, true}}, std::nullopt).error, std::nullopt);
  ASSERT_EQ(input(2, 8, {in::Key{"shift", true}}, std::nullopt).error, std::nullopt);
  ASSERT_TRUE(bridge_->send(request::Release{7}));
  auto released = bridge_->next_of<event::Released>(20s);
  ASSERT_TRUE(released) << bridge_->err();
  EXPECT_EQ(std::get<event::Released>(released->message), (event::Released{7, {}}));

  // End of input: what owner 8 still holds is released, then the bridge ends normally.
  bridge_->close_input();
  auto last = bridge_->next_of<event::Released>(20s);
  ASSERT_TRUE(last) << bridge_->err();
  EXPECT_EQ(std::get<event::Released>(last->message), (event::Released{std::nullopt, {}}));
  EXPECT_EQ(bridge_->wait_exit(10s), 0) << bridge_->err();
}

TEST_F(DesktopRequests, ScreenshotsOfTheScreenAndOfARegion) {
  struct Case {
    const char* name;
    std::optional<request::Size> size;
    std::optional<Region> region;
    std::uint32_t width, height;
  };
  const Bytes signature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  std::uint64_t id = 0;
  for (const Case& c : {Case{"whole", std::nullopt, std::nullopt, 1280, 800},
                        Case{"scaled", request::Size{320, 200}, std::nullopt, 320, 200},
                        Case{"region", std::nullopt, Region{100, 50, 64, 32}, 64, 32}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(bridge_->send(request::Screenshot{++id, c.size, c.region, false}));
    auto shot = bridge_->next_of<event::Screenshot>(30s);
    ASSERT_TRUE(shot) << bridge_->err();
    const auto& s = std::get<event::Screenshot>(shot->message);
    EXPECT_EQ(s.id, id);
    ASSERT_TRUE(s.capture) << s.error.value_or("");
    EXPECT_EQ(s.capture->width, c.width);
    EXPECT_EQ(s.capture->height, c.height);
    ASSERT_GT(shot->payload.size(), signature.size());
    EXPECT_TRUE(std::equal(signature.begin(), signature.end(), shot->payload.begin()));
  }
}

TEST_F(DesktopRequests, VideoOfTheXScreenRunsUntilStopped) {
  ASSERT_FALSE(ready_.encoders.empty()) << bridge_->err();
  VideoSettings settings;
  settings.encoder = ready_.encoders.front();
  settings.width = 320;
  settings.height = 200;
  settings.fps = 10;
  settings.quality = 50;
  settings.max_bitrate = 1'000'000;
  ASSERT_TRUE(bridge_->send(request::Video{1, settings}));
  bool started = false, keyframe = false;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!keyframe && std::chrono::steady_clock::now() < deadline) {
    auto e = bridge_->next(30s);
    ASSERT_TRUE(e) << bridge_->err();
    ASSERT_FALSE(std::holds_alternative<event::Ended>(e->message)) << json::to_string(e->message);
    if (std::holds_alternative<event::Started>(e->message)) started = true;
    if (const auto* p = std::get_if<event::Packet>(&e->message)) {
      EXPECT_TRUE(started) << "a packet before started";
      keyframe = p->keyframe && !e->payload.empty();
    }
  }
  EXPECT_TRUE(keyframe);
  // A stopped stream ends quietly: its last packets drain, then nothing more comes, not even
  // "ended" (which only a failure sends).
  ASSERT_TRUE(bridge_->send(request::Stop{1}));
  std::this_thread::sleep_for(500ms);
  while (bridge_->next(0ms)) {
  }
  const auto quiet_until = std::chrono::steady_clock::now() + 1500ms;
  while (auto e = bridge_->next(std::chrono::duration_cast<std::chrono::milliseconds>(
             quiet_until - std::chrono::steady_clock::now()))) {
    // The screen's reports go on; they belong to no stream.
    EXPECT_TRUE(std::holds_alternative<event::Display>(e->message)) << json::to_string(e->message);
  }
}

}  // namespace desktop_requests_test
}  // namespace vornalith::bridge
