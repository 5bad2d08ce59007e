// The desktop clipboard through the real vornalith-bridge on a headless X server, with xclip as
// the independent peer on the other side.
#include <gtest/gtest.h>

#include "bridge/clipboard/clipboard.hpp"
#include "bridge/server/tests/bridge_process.hpp"

namespace vornalith::bridge {
namespace {

using namespace std::chrono_literals;
using testing::BridgeProcess;
using Text = vornalith::clipboard::Text;
using Png = vornalith::clipboard::Png;

class X11Clipboard : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { desktop_ = new testing::Desktop(); }
  static void TearDownTestSuite() {
    delete desktop_;
    desktop_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(desktop_->ok()) << "no headless X server";
    bridge_ = std::make_unique<BridgeProcess>(desktop_->env(), std::vector<std::string>{});
    bridge_->ready();
  }

  void xclip_in(std::string_view data, const std::string& target = "UTF8_STRING") {
    ASSERT_TRUE(testing::xclip_in(desktop_->env(), data, target));
  }
  std::string xclip_out(const std::string& target = "UTF8_STRING") {
    return testing::xclip_out(desktop_->env(), target);
  }

  event::ClipboardRead read(std::uint64_t id) {
    EXPECT_TRUE(bridge_->send(request::ReadClipboard{id}));
    auto e = bridge_->next_of<event::ClipboardRead>();
    if (!e) {
      ADD_FAILURE() << "no clipboard_read; " << bridge_->err();
      return {};
    }
    return std::get<event::ClipboardRead>(e->message);
  }

  // Sets the clipboard through the bridge; the "clipboard" event then "completed".
  event::Completed set(std::uint64_t id, const Clipboard& content) {
    EXPECT_TRUE(bridge_->send(request::SetClipboard{id, content}));
    // The video source reports the screen now and then; those reports are not answers.
    auto next = [&] {
      auto e = bridge_->next();
      while (e && std::holds_alternative<event::Display>(e->message))
        e = bridge_->next();
      return e;
    };
    auto e = next();
    if (!e) return {};
    if (std::holds_alternative<event::Clipboard>(e->message)) {
      EXPECT_EQ(std::get<event::Clipboard>(e->message).content, content);
      e = next();
      if (!e) return {};
    }
    return std::get<event::Completed>(e->message);
  }

  static testing::Desktop* desktop_;
  std::unique_ptr<BridgeProcess> bridge_;
};

testing::Desktop* X11Clipboard::desktop_ = nullptr;

std::string sized_text(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; s.size() < n; ++i)
    s += static_cast<char>('a' + i % 26);
  return s;
}

clipboard::Image gradient(std::uint32_t w, std::uint32_t h) {
  clipboard::Image image{w, h, {}};
  for (std::uint32_t i = 0; i < w * h; ++i) {
    image.rgba.insert(image.rgba.end(),
                      {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i / 7),
                       static_cast<std::uint8_t>(255 - i % 256), 255});
  }
  return image;
}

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
