#include "bridge/capture/screenshot.hpp"

#include <gtest/gtest.h>

#include "bridge/capture/png_codec.hpp"
#include "bridge/capture/recording.hpp"
#include "bridge/capture/test_source.hpp"
#include "bridge/capture/tests/test_support.hpp"

namespace vornalith::capture {
namespace {

using testing_support::ScopedEnv;

class Screenshots : public ::testing::Test {
 protected:
  void SetUp() override {
    set_test_source(true);
    test::clear_pointer();
    test::detail::forget_page();
    recording::detail::forget_recording();
  }
  ScopedEnv no_page_{"VORNALITH_TEST_PAGE", std::nullopt};
  ScopedEnv no_recording_{"VORNALITH_TEST_RECORDING", std::nullopt};
};

TEST_F(Screenshots, CropGeometry) {
  // The test screen is 1280 × 720.
  struct Case {
    std::uint32_t width, height;
    std::optional<bridge::Region> region;
    Crop expected;
  };
  const Case cases[] = {
      {640, 480, std::nullopt, {640, 480, 0, 0}},
      {200, 100, bridge::Region{100, 100, 200, 100}, {1280, 720, 100, 100}},
      {400, 200, bridge::Region{100, 100, 200, 100}, {2560, 1440, 200, 200}},
      // Half scale with an odd corner: 0.5 × 101 = 50.5 rounds away from zero.
      {100, 50, bridge::Region{101, 1, 200, 100}, {640, 360, 51, 1}},
      // The output rectangle always lies inside the scaled picture.
      {300, 300, bridge::Region{1200, 700, 80, 20}, {4800, 2925, 4500, 2625}},
      {100, 100, bridge::Region{1250, 700, 100, 100}, {1350, 800, 1250, 700}},
  };
  for (const Case& c : cases) {
    auto got = crop(c.width, c.height, c.region);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got.value(), c.expected) << c.width << "x" << c.height;
  }
}

// A BGR0 picture of the test screen's size whose pixel (x, y) is (x mod 256, y mod 256, x / 256).
Picture pattern(int w, int h) {
  auto pic = new_picture(AV_PIX_FMT_BGR0, w, h);
  for (int y = 0; y < h; ++y) {
    std::uint8_t* row = pic.value()->data[0] + y * pic.value()->linesize[0];
    for (int x = 0; x < w; ++x) {
      row[4 * x + 0] = static_cast<std::uint8_t>(x / 256);  // blue
      row[4 * x + 1] = static_cast<std::uint8_t>(y % 256);  // green
      row[4 * x + 2] = static_cast<std::uint8_t>(x % 256);  // red
      row[4 * x + 3] = 0xee;
    }
  }
  return std::move(pic).value();
}

TEST_F(Screenshots, PngConvertsAndCropsExactlyAtFullScale) {
  Picture pic = pattern(1280, 720);
  struct Case {
    std::uint32_t width, height;
    std::optional<bridge::Region> region;
    std::uint32_t x0, y0;
  };
  for (const Case& c : {Case{1280, 720, std::nullopt, 0, 0},
                        Case{200, 100, bridge::Region{300, 600, 200, 100}, 300, 600},
                        Case{1, 1, bridge::Region{1279, 719, 1, 1}, 1279, 719}}) {
    auto bytes = png(*pic, c.width, c.height, c.region);
    ASSERT_TRUE(bytes.ok()) << bytes.error().joined();
    auto img = decode_png(bytes.value());
    ASSERT_TRUE(img.ok());
    ASSERT_EQ(img.value().width, c.width);
    ASSERT_EQ(img.value().height, c.height);
    ASSERT_EQ(img.value().channels, 3u);
    for (std::uint32_t y = 0; y < c.height; ++y) {
      for (std::uint32_t x = 0; x < c.width; ++x) {
        const std::uint8_t* p = &img.value().pixels[(y * c.width + x) * 3];
        const std::uint32_t sx = c.x0 + x, sy = c.y0 + y;
        ASSERT_EQ(p[0], sx % 256) << sx << "," << sy;
        ASSERT_EQ(p[1], sy % 256) << sx << "," << sy;
        ASSERT_EQ(p[2], sx / 256) << sx << "," << sy;
      }
    }
  }
  // Scaled to another size, the whole picture fills it.
  auto half = decode_png(png(*pic, 640, 360, std::nullopt).value()).value();
  EXPECT_EQ(half.width, 640u);
  EXPECT_NEAR(half.pixels[(180 * 640 + 320) * 3 + 1], 360 % 256, 2);
}

TEST_F(Screenshots, ObserveSizesRegionsAndRecords) {
  auto whole = observe(7, std::nullopt, std::nullopt, true);
  ASSERT_TRUE(whole.ok()) << whole.error().joined();
  const bridge::Capture& rec = whole.value().first;
  EXPECT_EQ(rec.screen, (bridge::Screen{1, 1280, 720, 1280, 720}));
  EXPECT_EQ(rec.width, 1280u);
  EXPECT_EQ(rec.height, 720u);
  EXPECT_FALSE(rec.region);
  EXPECT_EQ(rec.frame, 7u);
  EXPECT_EQ(rec.after, 0u);
  EXPECT_GT(rec.started_at, 1'600'000'000'000u);
  EXPECT_GE(rec.completed_at, rec.started_at);

  struct Case {
    std::optional<OutputSize> size;
    std::optional<bridge::Region> region;
    std::uint32_t width, height;
    std::optional<bridge::Region> captured;
  };
  const Case cases[] = {
      {OutputSize{320, 200}, std::nullopt, 320, 200, std::nullopt},
      // A region wins over an explicit size, and is clipped to the screen.
      {OutputSize{320, 200}, bridge::Region{-50, -50, 100, 100}, 50, 50,
       bridge::Region{0, 0, 50, 50}},
      {std::nullopt, bridge::Region{1200, 700, 500, 500}, 80, 20,
       bridge::Region{1200, 700, 80, 20}},
  };
  for (const Case& c : cases) {
    auto got = observe(1, c.size, c.region, !c.region);
    ASSERT_TRUE(got.ok()) << got.error().joined();
    EXPECT_EQ(got.value().first.width, c.width);
    EXPECT_EQ(got.value().first.height, c.height);
    EXPECT_EQ(got.value().first.region, c.captured);
    auto header = png_size(got.value().second);
    EXPECT_EQ(header.value().width, c.width);
    EXPECT_EQ(header.value().height, c.height);
  }
}

TEST_F(Screenshots, ObserveRefusals) {
  struct Case {
    std::optional<OutputSize> size;
    std::optional<bridge::Region> region;
    std::string error;
  };
  const Case cases[] = {
      {std::nullopt, bridge::Region{1280, 0, 10, 10},
       "the region is off the screen, which is 1280x720"},
      {std::nullopt, bridge::Region{-10, 0, 10, 10},
       "the region is off the screen, which is 1280x720"},
      {std::nullopt, bridge::Region{0, 0, 0, 10},
       "the region is off the screen, which is 1280x720"},
      {OutputSize{0, 10}, std::nullopt, "invalid screenshot dimensions"},
      {OutputSize{8192, 4097}, std::nullopt, "invalid screenshot dimensions"},
  };
  for (const Case& c : cases) {
    auto got = observe(1, c.size, c.region, !c.region);
    ASSERT_FALSE(got.ok()) << c.error;
    EXPECT_EQ(got.error().what(), c.error);
  }
}

TEST_F(Screenshots, LargestAllowedScreenshot) {
  auto got = observe(1, OutputSize{8192, 4096}, std::nullopt, true);
  ASSERT_TRUE(got.ok()) << got.error().joined();
  EXPECT_EQ(got.value().first.width, 8192u);
}

}  // namespace
}  // namespace vornalith::capture
