#include "bridge/media/sources.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "bridge/media/audio.hpp"
#include "bridge/media/tests/stream_fakes.hpp"
#include "bridge/media/video.hpp"

namespace vornalith::bridge::source {
namespace {

using namespace std::chrono_literals;

// The shared sources of one process over the synthetic test source, with the geometry reports
// they send.
struct TestSources {
  TestSources() {
    capture::set_test_source(true);
    sources = std::make_unique<Sources>(Sources::create([this](const bridge::Screen& s) {
      std::lock_guard lock(mutex);
      screens.push_back(s);
    }));
  }
  std::vector<bridge::Screen> reported() {
    std::lock_guard lock(mutex);
    return screens;
  }

  std::mutex mutex;
  std::vector<bridge::Screen> screens;
  std::unique_ptr<Sources> sources;
};

TestSources& shared_sources() {
  static TestSources* s = new TestSources();  // its threads live as long as the process
  return *s;
}

// The next picture within `limit`, skipping wake-ups and time-outs.
std::optional<stream::Picture> next_picture(stream::PictureSource& source,
                                            std::chrono::milliseconds limit = 3000ms) {
  const auto deadline = stream::Clock::now() + limit;
  while (stream::Clock::now() < deadline) {
    auto w = source.wait(deadline);
    if (auto* ready = std::get_if<stream::wait::Ready>(&w)) return std::move(ready->picture);
    if (std::holds_alternative<stream::wait::Closed>(w)) return std::nullopt;
  }
  return std::nullopt;
}

TEST(SharedVideo, EverySubscriberGetsTheCapturedPictures) {
  auto& s = shared_sources();
  auto first = s.sources->video.subscribe(101, 30);
  auto second = s.sources->video.subscribe(102, 15);
  auto a = next_picture(*first);
  auto b = next_picture(*second);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->frame->width, 1280);
  EXPECT_EQ(a->frame->format, AV_PIX_FMT_NV12);
  // The same picture reaches both by reference, not by copy.
  second.reset();
  EXPECT_TRUE(next_picture(*first));
  auto screens = s.reported();
  ASSERT_FALSE(screens.empty());
  EXPECT_EQ(screens.back().id, 1u);
  EXPECT_EQ(screens.back().pixel_width, 1280u);
}

TEST(SharedVideo, AReplacedSubscriberLeavesItsSuccessorSubscribed) {
  auto& s = shared_sources();
  auto old = s.sources->video.subscribe(201, 30);
  auto replacement = s.sources->video.subscribe(201, 30);
  // The old one's mailbox was closed when it was replaced.
  auto w = old->wait(stream::Clock::now() + 2s);
  EXPECT_TRUE(std::holds_alternative<stream::wait::Closed>(w));
  old.reset();
  EXPECT_TRUE(next_picture(*replacement));
}

TEST(SharedVideo, AStreamEncodesTheTestSourceToADecodableStream) {
  ASSERT_NE(testing::debian_openh264(), nullptr);
  auto& s = shared_sources();
  auto subscription = s.sources->video.subscribe(301, 30);
  bridge::VideoSettings settings;
  settings.encoder = vornalith::Encoder{Codec::kH264, "openh264", false};
  settings.width = 1280;
  settings.height = 720;
  settings.fps = 30;
  settings.quality = 70;
  settings.max_bitrate = 4'000'000;
  testing::VirtualTime unused;
  testing::FakeLink link{unused};
  link.close_after = 20;
  link.commands.push_back(stream::Keyframe{});
  EXPECT_FALSE(video::run(settings, *subscription, link));
  ASSERT_EQ(link.packets.size(), 20u);
  auto file = testing::temp_dir("shared_video") / "test_source.h264";
  {
    std::ofstream out(file, std::ios::binary);
    for (const auto& p : link.payloads) {
      out.write(reinterpret_cast<const char*>(p.data()), static_cast<std::streamsize>(p.size()));
    }
  }
  auto d = testing::probe(file, "h264");
  EXPECT_EQ(d.errors, "");
  EXPECT_EQ(d.frames, 20);
  EXPECT_EQ(d.width, 1280);
  EXPECT_EQ(d.height, 720);
  EXPECT_EQ(d.keyframe_at.front(), 0);
  for (std::size_t i = 1; i < link.packets.size(); ++i) {
    EXPECT_GT(link.packets[i].pts, link.packets[i - 1].pts);
  }
}

TEST(SharedAudio, AStreamEncodesTheTestTone) {
  auto& s = shared_sources();
  auto subscription = s.sources->audio.subscribe(401);
  testing::VirtualTime unused;
  testing::FakeLink link{unused};
  link.close_after = 25;
  EXPECT_FALSE(audio::run(*subscription, link));
  EXPECT_EQ(link.started, 1);
  EXPECT_EQ(link.packets.size(), 25u);
}

}  // namespace
}  // namespace vornalith::bridge::source
