// The Wayland clipboard through the real vornalith-bridge on headless sway (no Xwayland, so only
// the data-control protocol can reach it), with wl-clipboard's wl-copy and wl-paste as the
// independent peer on the other side.
#include <gtest/gtest.h>

#include "bridge/capture/linux/tests/sway_support.hpp"
#include "bridge/clipboard/tests/clipboard_fixture.hpp"

namespace vornalith::bridge {
namespace wayland_clipboard_test {

using namespace std::chrono_literals;
using testing::gradient;
using testing::sized_text;
using Text = vornalith::clipboard::Text;
using Png = vornalith::clipboard::Png;

constexpr char kTextType[] = "text/plain;charset=utf-8";

class WaylandClipboard : public testing::ClipboardTest<virtual_input::testing::Sway> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(desktop_->ready()) << "no headless sway";
    start_bridge(testing::Env{});
  }

  // wl-copy takes the clipboard and stays behind as its owner; this waits until it serves.
  static void wl_copy(std::string_view data, const std::string& type = kTextType) {
    ASSERT_EQ(testing::run({"wl-copy", "--type", type}, {}, data, 10s, /*capture=*/false).status,
              0);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (wl_paste(type) != data) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "wl-copy never served";
      std::this_thread::sleep_for(20ms);
    }
  }
  static std::string wl_paste(const std::string& type = kTextType) {
    return testing::run({"wl-paste", "--no-newline", "--type", type}, {}).out;
  }
};

TEST_F(WaylandClipboard, TextSetByTheBridgeIsReadByWlPasteAndTheReverse) {
  // Small, and larger than a pipe holds, so that both writers must wait for their readers.
  for (std::size_t size : {std::size_t{12}, std::size_t{150'000}}) {
    const std::string ours = "ours ü " + sized_text(size);
    EXPECT_EQ(set(1, Text{ours}), (event::Completed{1, std::nullopt, {}}));
    EXPECT_EQ(wl_paste(), ours) << size;
    // Other clients ask for the older text types too.
    EXPECT_EQ(wl_paste("UTF8_STRING"), ours) << size;

    const std::string theirs = "theirs ß " + sized_text(size);
    wl_copy(theirs);
    EXPECT_EQ(read(2), (event::ClipboardRead{2, Clipboard(Text{theirs}), std::nullopt})) << size;
  }
  EXPECT_EQ(bridge_->err().find("clipboard"), std::string::npos) << bridge_->err();
}

TEST_F(WaylandClipboard, ImagesTravelAsPngBothWays) {
  const auto ours = gradient(300, 200);
  EXPECT_EQ(set(1, Png{clipboard::png_base64(ours).value()}),
            (event::Completed{1, std::nullopt, {}}));
  const std::string served = wl_paste("image/png");
  auto decoded =
      clipboard::decode_png({reinterpret_cast<const std::uint8_t*>(served.data()), served.size()});
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded.value(), ours);

  const auto theirs = gradient(64, 64);
  const auto bytes = clipboard::encode_png(theirs);
  wl_copy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), "image/png");
  auto got = read(2);
  ASSERT_TRUE(got.content) << got.error.value_or("");
  auto back = clipboard::decode_png_base64(std::get<Png>(*got.content).png);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value(), theirs);
}

TEST_F(WaylandClipboard, OversizedContentIsRefusedBothWays) {
  const std::string big = sized_text(clipboard::kContentLimit + 1);
  auto refused = set(1, Text{big});
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->message, "clipboard exceeds 200 KiB");

  wl_copy(big);
  EXPECT_EQ(read(2), (event::ClipboardRead{2, std::nullopt, "clipboard exceeds 200 KiB"}));
  // Serving goes on.
  wl_copy("small");
  EXPECT_EQ(read(3), (event::ClipboardRead{3, Clipboard(Text{"small"}), std::nullopt}));
}

TEST_F(WaylandClipboard, ChangesAreReportedOnceWhileWatchingAndNeverOtherwise) {
  wl_copy("before");
  ASSERT_TRUE(bridge_->send(request::WatchClipboard{true}));
  auto reported = bridge_->next_of<event::Clipboard>(5s);
  ASSERT_TRUE(reported) << bridge_->err();
  EXPECT_EQ(std::get<event::Clipboard>(reported->message).content, Clipboard(Text{"before"}));

  wl_copy("copied");
  reported = bridge_->next_of<event::Clipboard>(5s);
  ASSERT_TRUE(reported);
  EXPECT_EQ(std::get<event::Clipboard>(reported->message).content, Clipboard(Text{"copied"}));
  // The same text copied again: no second report.
  wl_copy("copied");
  EXPECT_FALSE(bridge_->next_of<event::Clipboard>(1500ms));

  // Set by the bridge itself: reported once, by the answer, not again by the watcher.
  ASSERT_TRUE(bridge_->send(request::SetClipboard{2, Text{"from us"}}));
  reported = bridge_->next_of<event::Clipboard>(5s);
  ASSERT_TRUE(reported);
  EXPECT_EQ(std::get<event::Clipboard>(reported->message).content, Clipboard(Text{"from us"}));
  EXPECT_FALSE(bridge_->next_of<event::Clipboard>(1500ms));

  ASSERT_TRUE(bridge_->send(request::WatchClipboard{false}));
  std::this_thread::sleep_for(700ms);
  wl_copy("while paused");
  EXPECT_FALSE(bridge_->next_of<event::Clipboard>(1500ms));
}

// Input cannot reach this desktop (its screen is not shared), which must not keep the bridge from
// serving and ending normally.
TEST_F(WaylandClipboard, EndOfInputEndsTheBridgeNormally) {
  ASSERT_TRUE(bridge_->send(request::ReadClipboard{1}));
  EXPECT_TRUE(bridge_->next_of<event::ClipboardRead>());
  bridge_->close_input();
  EXPECT_EQ(bridge_->wait_exit(10s), 0) << bridge_->err();
}

}  // namespace wayland_clipboard_test
}  // namespace vornalith::bridge
