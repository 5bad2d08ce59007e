// The desktop clipboard through the real vornalith-bridge on a headless X server, with xclip as
// the independent peer on the other side.
#include <gtest/gtest.h>

#include "bridge/clipboard/tests/clipboard_fixture.hpp"

namespace vornalith::bridge {
namespace {

using namespace std::chrono_literals;
using testing::gradient;
using testing::sized_text;
using Text = vornalith::clipboard::Text;
using Png = vornalith::clipboard::Png;

class X11Clipboard : public testing::ClipboardTest<testing::Desktop> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(desktop_->ok()) << desktop_->why_not();
    start_bridge(desktop_->env());
  }

  void xclip_in(std::string_view data, const std::string& target = "UTF8_STRING") {
    ASSERT_TRUE(testing::xclip_in(desktop_->env(), data, target));
  }
  std::string xclip_out(const std::string& target = "UTF8_STRING") {
    return testing::xclip_out(desktop_->env(), target);
  }
};

TEST_F(X11Clipboard, TextSetByTheBridgeIsReadByXclipAndTheReverse) {
  // Small, and large enough to go by INCR chunks both ways.
  for (std::size_t size : {std::size_t{12}, std::size_t{150'000}}) {
    const std::string ours = "ours ü " + sized_text(size);
    EXPECT_EQ(set(1, Text{ours}), (event::Completed{1, std::nullopt, {}}));
    EXPECT_EQ(xclip_out(), ours) << size;

    const std::string theirs = "theirs ß " + sized_text(size);
    xclip_in(theirs);
    EXPECT_EQ(read(2), (event::ClipboardRead{2, Clipboard(Text{theirs}), std::nullopt})) << size;
  }
}

TEST_F(X11Clipboard, ImagesTravelAsPngBothWays) {
  const auto ours = gradient(300, 200);
  const std::string png = clipboard::png_base64(ours).value();
  EXPECT_EQ(set(1, Png{png}), (event::Completed{1, std::nullopt, {}}));
  auto served = xclip_out("image/png");
  auto decoded =
      clipboard::decode_png({reinterpret_cast<const std::uint8_t*>(served.data()), served.size()});
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded.value(), ours);

  const auto theirs = gradient(64, 64);
  const auto bytes = clipboard::encode_png(theirs);
  xclip_in(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
           "image/png");
  auto got = read(2);
  ASSERT_TRUE(got.content) << got.error.value_or("");
  auto back = clipboard::decode_png_base64(std::get<Png>(*got.content).png);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value(), theirs);
  // An image the reader has seen is still answered.
  EXPECT_TRUE(read(3).content);
}

TEST_F(X11Clipboard, OversizedAndInvalidContentIsRefusedAndServingGoesOn) {
  const std::string big = sized_text(clipboard::kContentLimit + 1);
  auto refused = set(1, Text{big});
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->message, "clipboard exceeds 200 KiB");
  EXPECT_EQ(refused.error->outcome, OperationError::Outcome::kRejected);

  // Exactly at the limit is fine.
  EXPECT_EQ(set(2, Text{sized_text(clipboard::kContentLimit)}).error, std::nullopt);

  xclip_in(big);
  EXPECT_EQ(read(3), (event::ClipboardRead{3, std::nullopt, "clipboard exceeds 200 KiB"}));

  auto garbage = set(4, Png{"iVBORw0KGgo="});
  ASSERT_TRUE(garbage.error);
  EXPECT_EQ(garbage.error->message, "invalid RGBA PNG");
}

TEST_F(X11Clipboard, ChangesAreReportedOnceWhileWatchingAndNeverOtherwise) {
  // Not watching: a change goes unreported.
  xclip_in("unseen");
  ASSERT_TRUE(bridge_->send(request::ReadClipboard{1}));
  auto first = bridge_->next_of<event::ClipboardRead>();
  ASSERT_TRUE(first);
  EXPECT_TRUE(bridge_->skipped().empty());
  std::this_thread::sleep_for(1200ms);  // more than two poll periods

  ASSERT_TRUE(bridge_->send(request::WatchClipboard{true}));
  auto reported = bridge_->next_of<event::Clipboard>(5s);
  ASSERT_TRUE(reported);
  // Watching starts from what was last seen: the clipboard as it stands is reported once.
  EXPECT_EQ(std::get<event::Clipboard>(reported->message).content, Clipboard(Text{"unseen"}));

  xclip_in("copied");
  reported = bridge_->next_of<event::Clipboard>(5s);
  ASSERT_TRUE(reported);
  EXPECT_EQ(std::get<event::Clipboard>(reported->message).content, Clipboard(Text{"copied"}));
  // The same text copied again: no second report.
  xclip_in("copied");
  EXPECT_FALSE(bridge_->next_of<event::Clipboard>(1500ms));

  // Set by the bridge itself: reported once, by the answer, not again by the watcher.
  EXPECT_EQ(set(2, Text{"from us"}).error, std::nullopt);
  EXPECT_FALSE(bridge_->next_of<event::Clipboard>(1500ms));

  ASSERT_TRUE(bridge_->send(request::WatchClipboard{false}));
  std::this_thread::sleep_for(700ms);
  xclip_in("while paused");
  EXPECT_FALSE(bridge_->next_of<event::Clipboard>(1500ms));
}

}  // namespace
}  // namespace vornalith::bridge
