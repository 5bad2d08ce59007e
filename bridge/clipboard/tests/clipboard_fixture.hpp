// What the desktop clipboard tests share: a real vornalith-bridge per test, on a desktop that the
// suite starts once, spoken to with clipboard requests; and the contents they copy.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "bridge/clipboard/clipboard.hpp"
#include "bridge/server/tests/bridge_process.hpp"

namespace vornalith::bridge::testing {

// `n` bytes of lowercase letters.
inline std::string sized_text(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; s.size() < n; ++i)
    s += static_cast<char>('a' + i % 26);
  return s;
}

// An opaque image whose pixels all differ from their neighbours.
inline clipboard::Image gradient(std::uint32_t w, std::uint32_t h) {
  clipboard::Image image{w, h, {}};
  for (std::uint32_t i = 0; i < w * h; ++i) {
    image.rgba.insert(image.rgba.end(),
                      {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i / 7),
                       static_cast<std::uint8_t>(255 - i % 256), 255});
  }
  return image;
}

// `Desktop` is started once for the suite; the test's SetUp checks it and calls start_bridge.
template <class Desktop>
class ClipboardTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { desktop_ = new Desktop(); }
  static void TearDownTestSuite() {
    delete desktop_;
    desktop_ = nullptr;
  }

  void start_bridge(const Env& env) {
    bridge_ = std::make_unique<BridgeProcess>(env, std::vector<std::string>{});
    bridge_->ready();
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

  // Sets the clipboard through the bridge: its "clipboard" event with the content, then
  // "completed". The video source's screen reports that may come between are no answers.
  event::Completed set(std::uint64_t id, const Clipboard& content) {
    EXPECT_TRUE(bridge_->send(request::SetClipboard{id, content}));
    for (;;) {
      auto e = bridge_->next();
      if (!e) {
        ADD_FAILURE() << "no completed; " << bridge_->err();
        return {};
      }
      if (auto* reported = std::get_if<event::Clipboard>(&e->message)) {
        EXPECT_EQ(reported->content, content);
      } else if (auto* done = std::get_if<event::Completed>(&e->message)) {
        return *done;
      }
    }
  }

  static inline Desktop* desktop_ = nullptr;
  std::unique_ptr<BridgeProcess> bridge_;
};

}  // namespace vornalith::bridge::testing
