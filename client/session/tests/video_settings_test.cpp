// The settings a session asks of the bridge's video stream, the payload type it sends with, and
// the media clock that stamps a track's packets across stream restarts.
#include <chrono>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "client/session/media.hpp"
#include "client/session/video_settings.hpp"

namespace vornalith::client::session {
namespace {

using namespace std::chrono_literals;

bridge::Screen screen(std::uint32_t width, std::uint32_t height) {
  return bridge::Screen{1, width, height, width, height};
}

TEST(VideoSettings, BoundsAndSizes) {
  struct Case {
    const char* name;
    VideoConfig config;
    Quality desired;
    bridge::Screen screen;
    std::uint64_t bitrate;
    std::uint32_t width;
    std::uint32_t height;
  };
  VideoConfig low;
  low.max_bitrate = 50'000;
  VideoConfig tight;
  tight.limit_bitrate = 10'000;
  VideoConfig tiny;
  tiny.scale = 0.001;
  const Case cases[] = {
      {"defaults", {}, {}, screen(1920, 1080), 20'000'000, 1920, 1080},
      {"configured rate below the floor", low, {}, screen(1920, 1080), 100'000, 1920, 1080},
      {"limit below the floor", tight, Quality{.max_bitrate = 5'000'000}, screen(1920, 1080),
       100'000, 1920, 1080},
      {"over the limit", {}, Quality{.max_bitrate = 500'000'000}, screen(1920, 1080), 100'000'000,
       1920, 1080},
      {"half", {}, Quality{.scale = 0.5}, screen(1920, 1080), 20'000'000, 960, 540},
      {"configured scale raised", tiny, {}, screen(1920, 1080), 20'000'000, 192, 108},
      {"tiny screen", {}, {}, screen(3, 3), 20'000'000, 2, 2},
      {"odd width rounded down", {}, Quality{.scale = 0.3}, screen(1366, 768), 20'000'000, 408,
       230},
      {"not a number", {}, Quality{.scale = std::nan("")}, screen(1920, 1080), 20'000'000, 2, 2},
  };
  for (const auto& c : cases) {
    auto settings = video_settings(c.config, c.screen, c.desired, Encoder{}, false);
    EXPECT_EQ(settings.max_bitrate, c.bitrate) << c.name;
    EXPECT_EQ(settings.width, c.width) << c.name;
    EXPECT_EQ(settings.height, c.height) << c.name;
  }
}

TEST(VideoSettings, ViewerOverridesAndCaps) {
  Quality desired{.local_cursor = true, .quality = 150, .fps = 0, .encoder_options = "preset=4"};
  auto settings = video_settings({}, screen(640, 480), desired,
                                 Encoder{Codec::kAv1, "libsvtav1", false}, true);
  EXPECT_EQ(settings.quality, 100u);
  EXPECT_EQ(settings.fps, 0u);
  EXPECT_TRUE(settings.local_cursor);
  EXPECT_EQ(settings.options, "preset=4");
  EXPECT_EQ(settings.encoder.name, "libsvtav1");
  EXPECT_TRUE(settings.h264_high);
  auto plain = video_settings({}, screen(640, 480), {}, Encoder{}, false);
  EXPECT_EQ(plain.quality, 70u);
  EXPECT_FALSE(plain.local_cursor);
  EXPECT_EQ(plain.options, "");
}

TEST(VideoSettings, MergeKeepsOverrides) {
  Quality desired = merged({}, Quality{.quality = 40, .scale = 0.5});
  desired = merged(desired, Quality{.fps = 15});
  EXPECT_EQ(desired.quality, 40u);
  EXPECT_EQ(desired.scale, 0.5);
  EXPECT_EQ(desired.fps, 15u);
  EXPECT_FALSE(quality_differs(desired, merged(desired, Quality{.quality = 40})));
  EXPECT_TRUE(quality_differs(desired, merged(desired, Quality{.scale = 0.25})));
  Quality nan{.scale = std::nan("")};
  EXPECT_FALSE(quality_differs(nan, nan));
}

rtc::PayloadParams h264(std::uint8_t pt, std::optional<std::uint32_t> profile) {
  return rtc::PayloadParams{.pt = pt, .codec = rtc::Codec::kH264, .profile_level_id = profile};
}

TEST(PreferredPayload, ProfileOrder) {
  std::vector<rtc::PayloadParams> offered = {
      rtc::PayloadParams{.pt = 45, .codec = rtc::Codec::kAv1},
      h264(102, 0x42001f),
      h264(127, 0x640032),
      h264(108, 0x42e01f),
  };
  EXPECT_EQ(preferred_payload(offered, rtc::Codec::kH264)->pt, 127);
  EXPECT_EQ(preferred_payload(offered, rtc::Codec::kAv1)->pt, 45);
  EXPECT_FALSE(preferred_payload(offered, rtc::Codec::kH265));
  offered.push_back(h264(96, std::nullopt));
  EXPECT_EQ(preferred_payload(offered, rtc::Codec::kH264)->pt, 96);
}

TEST(MediaClock, StrictlyIncreasesAcrossStreams) {
  auto start = std::chrono::steady_clock::time_point{} + 1h;
  MediaClock clock(start);
  // A first stream: based on its capture instant, then on its own timestamps.
  auto a = clock.stamp(7, 1000, start + 1s, 90'000);
  EXPECT_EQ(a.media_time, 90'000u);
  EXPECT_EQ(clock.stamp(7, 4000, start + 1s, 90'000).media_time, 93'000u);
  // Timestamps going back within a stream: one tick on.
  EXPECT_EQ(clock.stamp(7, 2000, start + 1s, 90'000).media_time, 93'001u);
  // A restarted stream whose capture instant lies before the last media time.
  auto b = clock.stamp(8, 0, start + 500ms, 90'000);
  EXPECT_EQ(b.media_time, 93'002u);
  EXPECT_EQ(b.wall, start + 1s);
  EXPECT_EQ(clock.stamp(8, 90, start + 2s, 90'000).media_time, 93'092u);
  // A capture instant before the clock's start counts as the start.
  MediaClock early(start);
  EXPECT_EQ(early.stamp(1, 5, start - 1s, 48'000).media_time, 1u);
}

}  // namespace
}  // namespace vornalith::client::session
