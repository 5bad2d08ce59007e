#include "bridge/capture/test_source.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "bridge/capture/png_codec.hpp"
#include "bridge/capture/recording.hpp"
#include "bridge/capture/tests/test_support.hpp"

namespace vornalith::capture::test {
namespace {

using testing_support::plane_hash;
using testing_support::ScopedEnv;

class TestSource : public ::testing::Test {
 protected:
  void SetUp() override {
    set_test_source(true);
    clear_pointer();
    detail::forget_page();
    recording::detail::forget_recording();
  }
  void TearDown() override {
    clear_pointer();
    detail::forget_page();
    recording::detail::forget_recording();
  }
  ScopedEnv no_page_{"VORNALITH_TEST_PAGE", std::nullopt};
  ScopedEnv no_recording_{"VORNALITH_TEST_RECORDING", std::nullopt};
};

std::array<std::uint8_t, 3> rgb_at(const PngImage& img, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = &img.pixels[(static_cast<std::size_t>(y) * img.width + x) * img.channels];
  return {p[0], p[1], p[2]};
}

TEST_F(TestSource, BackgroundFollowsTheGradientFormula) {
  auto bg = background(1280, 720);
  ASSERT_TRUE(bg.ok());
  const AVFrame& f = *bg.value();
  EXPECT_EQ(f.format, AV_PIX_FMT_NV12);
  struct Case {
    int x, y;
    int luma;
  };
  for (const Case& c :
       {Case{0, 0, 16}, Case{1279, 719, 16 + 160 * 1998 / 2000},
        Case{640, 360, 16 + 160 * 1000 / 2000}, Case{100, 3, 16 + 160 * 103 / 2000}}) {
    EXPECT_EQ(f.data[0][c.y * f.linesize[0] + c.x], c.luma) << c.x << "," << c.y;
  }
  // Chroma: U grows to the right, V downwards, both from 78 to about 178.
  EXPECT_EQ(f.data[1][0], 78);
  EXPECT_EQ(f.data[1][1], 78);
  EXPECT_EQ(f.data[1][2 * 320], 128);
  EXPECT_EQ(f.data[1][180 * f.linesize[1] + 1], 128);
}

TEST_F(TestSource, SyntheticFramesAreDeterministic) {
  // Golden hashes of the luma and chroma planes at chosen times; the square moves 200 px/s.
  struct Case {
    bool motion;
    double t;
    std::uint64_t luma;
  };
  const Case cases[] = {
      {false, 0.0, 14281576254719431747ull},
      {false, 1.5, 6857417083840847683ull},
      {true, 1.5, 3875696670329733539ull},
      {true, 4.5, 156617197195605379ull},
  };
  auto bg = background(1280, 720);
  ASSERT_TRUE(bg.ok());
  const std::uint64_t chroma = plane_hash(*bg.value(), 1, 1280, 360);
  for (const Case& c : cases) {
    auto f = copy_picture(*bg.value());
    ASSERT_TRUE(f.ok());
    draw(*f.value(), c.motion, c.t);
    EXPECT_EQ(plane_hash(*f.value(), 0, 1280, 720), c.luma) << c.motion << " " << c.t;
    EXPECT_EQ(plane_hash(*f.value(), 1, 1280, 360), chroma) << "draw touches luma only";
  }
}

TEST_F(TestSource, SquarePositionAndMotionPhase) {
  auto bg = background(1280, 720);
  ASSERT_TRUE(bg.ok());
  auto f = copy_picture(*bg.value());
  draw(*f.value(), false, 1.5);  // left column 300, rows 240..419, 180 wide
  const AVFrame& p = *f.value();
  EXPECT_EQ(p.data[0][240 * p.linesize[0] + 300], 235);
  EXPECT_EQ(p.data[0][419 * p.linesize[0] + 479], 235);
  EXPECT_NE(p.data[0][239 * p.linesize[0] + 300], 235);
  EXPECT_NE(p.data[0][240 * p.linesize[0] + 299], 235);
  EXPECT_NE(p.data[0][420 * p.linesize[0] + 300], 235);
  EXPECT_NE(p.data[0][240 * p.linesize[0] + 480], 235);

  // Near the right edge the square is clipped, not wrapped: at t = 6.3 it starts at 1260.
  auto edge = copy_picture(*bg.value());
  draw(*edge.value(), false, 6.3);
  EXPECT_EQ(edge.value()->data[0][300 * edge.value()->linesize[0] + 1279], 235);
  EXPECT_NE(edge.value()->data[0][300 * edge.value()->linesize[0] + 0], 235);

  // During the first 4 s motion changes every pixel between frames; afterwards only the square.
  auto a = copy_picture(*bg.value());
  auto b = copy_picture(*bg.value());
  draw(*a.value(), true, 1.0);
  draw(*b.value(), true, 1.1);
  int same = 0;
  for (int y = 0; y < 720; ++y) {
    for (int x = 0; x < 1280; ++x) {
      same += a.value()->data[0][y * a.value()->linesize[0] + x] ==
              b.value()->data[0][y * b.value()->linesize[0] + x];
    }
  }
  EXPECT_EQ(same, 0);
  auto late = copy_picture(*bg.value());
  draw(*late.value(), true, 5.0);
  auto still = copy_picture(*bg.value());
  draw(*still.value(), false, 5.0);
  EXPECT_EQ(plane_hash(*late.value(), 0, 1280, 720), plane_hash(*still.value(), 0, 1280, 720));
}

TEST_F(TestSource, WholeScreenshotShowsGradientSquareAndPointer) {
  auto bytes = screenshot(1280, 720, std::nullopt, true);
  ASSERT_TRUE(bytes.ok()) << bytes.error().joined();
  auto img = decode_png(bytes.value());
  ASSERT_TRUE(img.ok());
  ASSERT_EQ(img.value().width, 1280u);
  ASSERT_EQ(img.value().height, 720u);
  // Square: luma 235, U′ = 78 − 128 = −50, V′ = ⌊128 + 100 × (240/720 − 0.5)⌋ − 128 = −17.
  EXPECT_EQ(rgb_at(img.value(), 0, 240), (std::array<std::uint8_t, 3>{211, 255, 146}));
  EXPECT_NE(rgb_at(img.value(), 0, 239), rgb_at(img.value(), 0, 240));
  EXPECT_NE(rgb_at(img.value(), 0, 420), rgb_at(img.value(), 0, 419));
  EXPECT_NE(rgb_at(img.value(), 180, 300), rgb_at(img.value(), 179, 300));
  // The gradient's centre: Y = 96, U′ = V′ = 0 gives grey.
  EXPECT_EQ(rgb_at(img.value(), 640, 360), (std::array<std::uint8_t, 3>{96, 96, 96}));

  set_pointer({640, 360});
  auto with = decode_png(screenshot(1280, 720, std::nullopt, true).value()).value();
  for (int dy = -5; dy <= 5; ++dy) {
    for (int dx = -5; dx <= 5; ++dx) {
      EXPECT_EQ(rgb_at(with, 640 + dx, 360 + dy), (std::array<std::uint8_t, 3>{255, 255, 255}));
    }
  }
  EXPECT_NE(rgb_at(with, 646, 360), (std::array<std::uint8_t, 3>{255, 255, 255}));
  EXPECT_NE(rgb_at(with, 640, 354), (std::array<std::uint8_t, 3>{255, 255, 255}));

  // A region picture never shows the pointer.
  auto part = screenshot(100, 100, bridge::Region{600, 320, 100, 100}, false);
  ASSERT_TRUE(part.ok());
  auto part_img = decode_png(part.value()).value();
  EXPECT_EQ(rgb_at(part_img, 40, 40), rgb_at(img.value(), 640, 360));
}

std::filesystem::path write_page(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(w) * h * 3);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &rgb[(static_cast<std::size_t>(y) * w + x) * 3];
      p[0] = static_cast<std::uint8_t>(y & 0xff);
      p[1] = static_cast<std::uint8_t>(y >> 8);
      p[2] = 7;
    }
  }
  auto png = encode_png(rgb.data(), w, h, static_cast<std::size_t>(w) * 3);
  auto path = std::filesystem::temp_directory_path() /
              ("vornalith-page-" + std::to_string(::getpid()) + "-" + std::to_string(w) + "x" +
               std::to_string(h) + ".png");
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(png.value().data()),
             static_cast<std::streamsize>(png.value().size()));
  return path;
}

// The page row shown at screen row 120 of a whole-screen picture.
int top_row_shown(std::uint32_t page_left) {
  auto img = decode_png(screenshot(1280, 720, std::nullopt, false).value()).value();
  auto px = rgb_at(img, page_left + 10, 120);
  EXPECT_EQ(px[2], 7);
  return px[0] + 256 * px[1];
}

TEST_F(TestSource, PageScrollsAndGrowsLikeAFeed) {
  auto path = write_page(1000, 5000);
  ScopedEnv env("VORNALITH_TEST_PAGE", path.string());
  auto pg = page();
  ASSERT_TRUE(pg.ok()) << pg.error().joined();
  ASSERT_TRUE(pg.value());
  EXPECT_EQ(top_row_shown(140), 0);

  // Without a pointer, or with it off the page, nothing scrolls.
  EXPECT_FALSE(scroll(10).has_value());
  set_pointer({100, 300});
  EXPECT_FALSE(scroll(10).has_value());
  EXPECT_EQ(top_row_shown(140), 0);

  set_pointer({640, 300});
  EXPECT_FALSE(scroll(-5).has_value());
  EXPECT_EQ(top_row_shown(140), 0);
  EXPECT_FALSE(scroll(100).has_value());
  {
    // Reaching the bottom starts the growth delay. Hold it off while the bottom is looked at: on
    // a busy machine grabbing a frame can take longer than the delay.
    auto locked = pg.value()->view();
    EXPECT_EQ(locked.view.shown, 2000);
    ASSERT_TRUE(locked.view.grown_at);
    locked.view.grown_at = std::chrono::steady_clock::now() + std::chrono::hours(1);
  }
  EXPECT_EQ(top_row_shown(140), 1520);
  EXPECT_EQ(pg.value()->view().view.shown, 2000);
  {
    // Pretend the growth delay has passed.
    auto locked = pg.value()->view();
    locked.view.grown_at = std::chrono::steady_clock::now() - kPageGrowDelay;
  }
  EXPECT_EQ(pg.value()->view().view.shown, 4000);
  EXPECT_FALSE(scroll(1000).has_value());
  EXPECT_EQ(top_row_shown(140), 3520);
  {
    auto locked = pg.value()->view();
    locked.view.grown_at = *locked.view.grown_at - kPageGrowDelay;
  }
  EXPECT_EQ(pg.value()->view().view.shown, 5000);
  EXPECT_FALSE(scroll(1000).has_value());
  EXPECT_EQ(top_row_shown(140), 4520);
  EXPECT_FALSE(pg.value()->view().view.grown_at) << "the page is exhausted";
  std::filesystem::remove(path);
}

TEST_F(TestSource, PageLoadErrors) {
  struct Case {
    std::uint32_t w, h;
    const char* error;
  };
  for (const Case& c :
       {Case{1281, 600, "the test page must fit the screen's width and fill its view"},
        Case{800, 479, "the test page must fit the screen's width and fill its view"}}) {
    auto path = write_page(c.w, c.h);
    ScopedEnv env("VORNALITH_TEST_PAGE", path.string());
    auto pg = page();
    ASSERT_FALSE(pg.ok());
    EXPECT_EQ(pg.error().what(), c.error);
    std::filesystem::remove(path);
  }
  ScopedEnv env("VORNALITH_TEST_PAGE", "/nonexistent/page.png");
  EXPECT_FALSE(page().ok());
  EXPECT_TRUE(scroll(1).has_value()) << "scrolling reports the page's load error";
}

TEST_F(TestSource, ToneIsAContinuousSine) {
  auto [tx, rx] = bridge::thread_channel<AudioFrame>(64);
  auto stop = audio(std::move(tx));
  ASSERT_TRUE(stop.ok());
  std::vector<float> left;
  while (left.size() < 4800) {
    auto block = rx.recv();
    ASSERT_TRUE(block);
    ASSERT_EQ(block->samples.size() % 2, 0u);
    for (std::size_t i = 0; i < block->samples.size(); i += 2) {
      EXPECT_EQ(block->samples[i], block->samples[i + 1]);
      left.push_back(block->samples[i]);
    }
  }
  stop.value().release();
  EXPECT_TRUE(stop.value().wait_finished(std::chrono::seconds(1)));
  for (std::size_t n = 0; n < left.size(); ++n) {
    ASSERT_NEAR(left[n], 0.1 * std::sin(2 * M_PI * 440.0 * n / 48000.0), 1e-6) << n;
  }
  // Blocks made before the stop may still wait in the channel; past them it is closed.
  std::size_t queued = 0;
  while (rx.recv())
    ASSERT_LE(++queued, 64u) << "the channel closes when the thread ends";
}

TEST_F(TestSource, VideoDeliversFramesUntilStopped) {
  auto [tx, rx] = mailbox();
  auto stop = video(50, std::move(tx));
  ASSERT_TRUE(stop.ok());
  for (int i = 0; i < 3; ++i) {
    Wait w = rx.wait(true, std::chrono::steady_clock::now() + std::chrono::seconds(5));
    ASSERT_TRUE(w.ready());
    EXPECT_EQ(w.frame->picture->width, 1280);
    EXPECT_EQ(w.frame->picture->format, AV_PIX_FMT_NV12);
    EXPECT_EQ(w.frame->changed, 1.0f);
  }
  stop.value().release();
  EXPECT_TRUE(stop.value().wait_finished(std::chrono::seconds(1)));
  Wait end = rx.wait(true, std::chrono::steady_clock::now() + std::chrono::seconds(1));
  if (end.ready()) end = rx.wait(true, std::chrono::steady_clock::now() + std::chrono::seconds(1));
  EXPECT_TRUE(end.closed());
}

}  // namespace
}  // namespace vornalith::capture::test
