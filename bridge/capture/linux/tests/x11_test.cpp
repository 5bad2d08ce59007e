#include "bridge/capture/linux/x11.hpp"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "bridge/capture/linux/tests/process_support.hpp"
#include "bridge/capture/png_codec.hpp"
#include "bridge/capture/screenshot.hpp"
#include "bridge/capture/tests/test_support.hpp"
#include "proto/tests/source_folder.hpp"
#include "proto/tests/time_limits.hpp"

namespace vornalith::capture::linux::x11 {
namespace {

using testing_support::run;
using testing_support::ScopedEnv;
using testing_support::Xvfb;
using Clock = std::chrono::steady_clock;

constexpr int kW = 1920, kH = 1080;

// The known content: red, green and blue as functions of the position and a seed.
std::uint32_t pattern(int x, int y, int seed) {
  std::uint32_t r = static_cast<std::uint32_t>(x * 7 + y * 3 + seed) & 0xff;
  std::uint32_t g = static_cast<std::uint32_t>(x ^ y) & 0xff;
  std::uint32_t b = static_cast<std::uint32_t>(x + y * 5 + 3 * seed) & 0xff;
  return (r << 16) | (g << 8) | b;
}

// A small X client of the test's own: paints the root window and sets its cursor.
class Painter {
 public:
  explicit Painter(const std::string& display) {
    c_ = xcb_connect(display.c_str(), nullptr);
    EXPECT_EQ(xcb_connection_has_error(c_), 0);
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    gc_ = xcb_generate_id(c_);
    xcb_create_gc(c_, gc_, screen_->root, 0, nullptr);
  }
  ~Painter() { xcb_disconnect(c_); }

  void paint(int seed, int x0 = 0, int y0 = 0, int w = kW, int h = kH) {
    constexpr int kStrip = 32;
    std::vector<std::uint32_t> rows(static_cast<std::size_t>(w) * kStrip);
    for (int y = y0; y < y0 + h; y += kStrip) {
      const int n = std::min(kStrip, y0 + h - y);
      for (int dy = 0; dy < n; ++dy) {
        for (int x = 0; x < w; ++x)
          rows[dy * w + x] = pattern(x0 + x, y + dy, seed);
      }
      xcb_put_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, screen_->root, gc_, w, n, x0, y, 0, 24,
                    static_cast<std::uint32_t>(w * n * 4),
                    reinterpret_cast<const std::uint8_t*>(rows.data()));
    }
    sync();
  }

  // A core cursor of w × h fully opaque pixels of one colour, hotspot at its top left; or, with
  // w = 0, an invisible one.
  void cursor(int w, std::uint16_t red, std::uint16_t green, std::uint16_t blue) {
    const int side = std::max(w, 1);
    xcb_pixmap_t pix = xcb_generate_id(c_);
    xcb_create_pixmap(c_, 1, pix, screen_->root, side, side);
    xcb_gcontext_t g = xcb_generate_id(c_);
    std::uint32_t fg = w > 0 ? 1 : 0;
    xcb_create_gc(c_, g, pix, XCB_GC_FOREGROUND, &fg);
    xcb_rectangle_t all{0, 0, static_cast<std::uint16_t>(side), static_cast<std::uint16_t>(side)};
    xcb_poly_fill_rectangle(c_, pix, g, 1, &all);
    xcb_cursor_t cur = xcb_generate_id(c_);
    xcb_create_cursor(c_, cur, pix, pix, red, green, blue, 0, 0, 0, 0, 0);
    xcb_change_window_attributes(c_, screen_->root, XCB_CW_CURSOR, &cur);
    sync();
  }

  void warp(int x, int y) {
    xcb_warp_pointer(c_, XCB_NONE, screen_->root, 0, 0, 0, 0, static_cast<std::int16_t>(x),
                     static_cast<std::int16_t>(y));
    sync();
  }

  void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

 private:
  xcb_connection_t* c_;
  xcb_screen_t* screen_;
  xcb_gcontext_t gc_;
};

class X11Capture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { xvfb_ = new Xvfb("1920x1080x24"); }
  static void TearDownTestSuite() {
    delete xvfb_;
    xvfb_ = nullptr;
  }
  void SetUp() override {
    set_test_source(false);
    painter_ = std::make_unique<Painter>(xvfb_->display());
    painter_->cursor(0, 0, 0, 0);
    painter_->paint(0);
  }
  static Xvfb* xvfb_;
  ScopedEnv display_{"DISPLAY",
                     xvfb_ ? std::optional<std::string>(xvfb_->display()) : std::nullopt};
  ScopedEnv no_wayland_{"WAYLAND_DISPLAY", std::nullopt};
  std::unique_ptr<Painter> painter_;
};
Xvfb* X11Capture::xvfb_ = nullptr;

std::uint32_t pixel_at(const AVFrame& f, int x, int y) {
  std::uint32_t v;
  std::memcpy(&v, f.data[0] + y * f.linesize[0] + 4 * x, 4);
  return v & 0xffffff;
}

// Reads `xwd -root` output: a big-endian header, the colour map, then ZPixmap rows.
std::vector<std::uint32_t> xwd_root(const std::string& display) {
  std::string raw = run("xwd -root -silent -display " + display);
  auto be32 = [&](std::size_t at) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(raw.data() + at);
    return (std::uint32_t{p[0]} << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
  };
  const std::uint32_t header = be32(0), width = be32(16), height = be32(20);
  const std::uint32_t byte_order = be32(28), bpp = be32(44), line = be32(48), ncolors = be32(76);
  EXPECT_EQ(bpp, 32u);
  const std::size_t data = header + ncolors * 12;
  std::vector<std::uint32_t> out(static_cast<std::size_t>(width) * height);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const auto* p = reinterpret_cast<const std::uint8_t*>(raw.data() + data + y * line + 4 * x);
      std::uint32_t v = byte_order == 0
                            ? (p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t{p[3]} << 24))
                            : ((std::uint32_t{p[0]} << 24) | (p[1] << 16) | (p[2] << 8) | p[3]);
      out[y * width + x] = v & 0xffffff;
    }
  }
  return out;
}

TEST_F(X11Capture, ScreenIsTheRootWindow) {
  auto s = screen();
  ASSERT_TRUE(s.ok()) << s.error().joined();
  EXPECT_NE(s.value().id, 0u);
  EXPECT_EQ(s.value().width, 1920u);
  EXPECT_EQ(s.value().height, 1080u);
  EXPECT_EQ(s.value().pixel_width, 1920u);
  EXPECT_EQ(s.value().pixel_height, 1080u);
  auto shared = share();
  ASSERT_TRUE(shared.ok());
  EXPECT_EQ(shared.value(), s.value());
}

TEST_F(X11Capture, GrabIsPixelExactAgainstXwd) {
  painter_->paint(42);
  auto pic = grab();
  ASSERT_TRUE(pic.ok()) << pic.error().joined();
  ASSERT_EQ(pic.value()->width, kW);
  ASSERT_EQ(pic.value()->format, AV_PIX_FMT_BGR0);
  auto reference = xwd_root(xvfb_->display());
  ASSERT_EQ(reference.size(), static_cast<std::size_t>(kW) * kH);
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      ASSERT_EQ(pixel_at(*pic.value(), x, y), reference[y * kW + x]) << x << "," << y;
      ASSERT_EQ(reference[y * kW + x], pattern(x, y, 42)) << x << "," << y;
    }
  }
}

TEST_F(X11Capture, PointerIsBlendedAndClipped) {
  painter_->cursor(16, 65535, 0, 0);
  struct Case {
    int x, y;
    int visible_w, visible_h;
  };
  for (const Case& c : {Case{100, 200, 16, 16}, Case{1910, 1075, 10, 5}}) {
    painter_->warp(c.x, c.y);
    auto g = Grabber::create();
    ASSERT_TRUE(g.ok()) << g.error().joined();
    auto shot = g.value()->grab();
    ASSERT_TRUE(shot.ok());
    EXPECT_TRUE(shot.value().cursor_visible);
    const AVFrame& f = *shot.value().picture;
    EXPECT_EQ(pixel_at(f, c.x, c.y), 0xff0000u);
    EXPECT_EQ(pixel_at(f, c.x + c.visible_w - 1, c.y + c.visible_h - 1), 0xff0000u);
    EXPECT_EQ(pixel_at(f, c.x - 1, c.y), pattern(c.x - 1, c.y, 0));
    auto at = g.value()->pointer();
    ASSERT_TRUE(at.ok());
    EXPECT_EQ(at.value(),
              std::make_pair(static_cast<std::int16_t>(c.x), static_cast<std::int16_t>(c.y)));
  }
}

TEST(CursorBlend, AlphaAndClipping) {
  auto pic = new_picture(AV_PIX_FMT_BGR0, 4, 2);
  for (int y = 0; y < 2; ++y)
    std::memset(pic.value()->data[0] + y * pic.value()->linesize[0], 0xff, 16);
  // Premultiplied ARGB: transparent, opaque blue, half-transparent premultiplied red (A=128,
  // R=100), opaque black.
  const std::uint32_t cursor[4] = {0x00000000u, 0xff0000ffu, 0x80640000u, 0xff000000u};
  EXPECT_TRUE(blend_cursor(*pic.value(), cursor, 4, 1, 0, 0));
  const AVFrame& f = *pic.value();
  auto bgr = [&](int x, int y) {
    const std::uint8_t* p = f.data[0] + y * f.linesize[0] + 4 * x;
    return std::array<int, 4>{p[0], p[1], p[2], p[3]};
  };
  EXPECT_EQ(bgr(0, 0), (std::array<int, 4>{255, 255, 255, 255})) << "A = 0 keeps the white";
  EXPECT_EQ(bgr(1, 0), (std::array<int, 4>{255, 0, 0, 255})) << "A = 255 shows the image";
  // 255 × 127 / 255 = 127, + 100 for red.
  EXPECT_EQ(bgr(2, 0), (std::array<int, 4>{127, 127, 227, 255}));
  EXPECT_EQ(bgr(3, 0), (std::array<int, 4>{0, 0, 0, 255}));
  EXPECT_EQ(bgr(0, 1), (std::array<int, 4>{255, 255, 255, 255}));

  struct Case {
    int left, top;
    bool visible;
  };
  const std::uint32_t dot[4] = {0xff00ff00u, 0xff00ff00u, 0xff00ff00u, 0xff00ff00u};
  for (const Case& c : {Case{-1, -1, true}, Case{3, 1, true}, Case{-2, 0, false}, Case{4, 0, false},
                        Case{0, 2, false}, Case{0, -2, false}}) {
    EXPECT_EQ(blend_cursor(*pic.value(), dot, 2, 2, c.left, c.top), c.visible)
        << c.left << "," << c.top;
  }
  EXPECT_EQ(bgr(0, 0), (std::array<int, 4>{0, 255, 0, 255})) << "the clipped corner is drawn";
}

TEST_F(X11Capture, VideoOffersFramesOnlyForChanges) {
  auto [tx, rx] = mailbox();
  auto stop = video(0, std::move(tx));
  ASSERT_TRUE(stop.ok()) << stop.error().joined();
  Wait first = rx.wait(true, Clock::now() + test_time::limit(std::chrono::seconds(10)));
  ASSERT_TRUE(first.ready()) << "the first frame is always offered";
  EXPECT_EQ(pixel_at(*first.frame->picture, 5, 5), pattern(5, 5, 0));

  // A still screen and a still pointer give no frames.
  EXPECT_EQ(rx.wait(true, Clock::now() + std::chrono::milliseconds(300)).kind,
            Wait::Kind::kTimedOut);

  painter_->paint(9, 0, 0, 64, 64);
  Wait changed = rx.wait(true, Clock::now() + test_time::limit(std::chrono::seconds(10)));
  ASSERT_TRUE(changed.ready());
  // Damage may arrive in pieces: take frames until the painted corner is complete.
  while (pixel_at(*changed.frame->picture, 63, 63) != pattern(63, 63, 9)) {
    changed = rx.wait(true, Clock::now() + test_time::limit(std::chrono::seconds(10)));
    ASSERT_TRUE(changed.ready());
  }
  EXPECT_EQ(pixel_at(*changed.frame->picture, 0, 0), pattern(0, 0, 9));
  EXPECT_EQ(pixel_at(*changed.frame->picture, 64, 64), pattern(64, 64, 0));

  stop.value().release();
  EXPECT_TRUE(stop.value().wait_finished(test_time::limit(std::chrono::seconds(2))));
  Wait end = rx.wait(true, Clock::now() + test_time::limit(std::chrono::seconds(2)));
  while (end.ready())
    end = rx.wait(true, Clock::now() + test_time::limit(std::chrono::seconds(2)));
  ASSERT_TRUE(end.closed());
  EXPECT_FALSE(end.error) << "a stop is not a failure";
}

TEST_F(X11Capture, VisiblePointerMovesGiveFramesOnAStillScreen) {
  painter_->cursor(8, 0, 65535, 0);
  painter_->warp(50, 50);
  auto [tx, rx] = mailbox();
  auto stop = video(0, std::move(tx));
  ASSERT_TRUE(stop.ok());
  ASSERT_TRUE(rx.wait(true, Clock::now() + test_time::limit(std::chrono::seconds(10))).ready());
  painter_->warp(500, 500);
  Wait moved = rx.wait(true, Clock::now() + test_time::limit(std::chrono::seconds(10)));
  ASSERT_TRUE(moved.ready());
  while (pixel_at(*moved.frame->picture, 500, 500) != 0x00ff00u) {
    moved = rx.wait(true, Clock::now() + test_time::limit(std::chrono::seconds(10)));
    ASSERT_TRUE(moved.ready());
  }
  EXPECT_EQ(pixel_at(*moved.frame->picture, 50, 50), pattern(50, 50, 0));
}

TEST_F(X11Capture, FrameRateLimitSpacesGrabs) {
  auto [tx, rx] = mailbox();
  auto stop = video(10, std::move(tx));
  ASSERT_TRUE(stop.ok());
  std::atomic<bool> painting{true};
  std::thread painter([&] {
    Painter p(xvfb_->display());
    for (int seed = 1; painting; ++seed)
      p.paint(seed, 0, 0, 32, 32);
  });
  std::vector<Clock::time_point> captured;
  while (captured.size() < 6) {
    Wait w = rx.wait(true, Clock::now() + test_time::limit(std::chrono::seconds(10)));
    ASSERT_TRUE(w.ready());
    captured.push_back(w.frame->captured);
  }
  painting = false;
  painter.join();
  for (std::size_t i = 1; i < captured.size(); ++i) {
    EXPECT_GE(captured[i] - captured[i - 1], std::chrono::milliseconds(99)) << i;
  }
}

std::uint32_t rgb_value(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 16) | (p[1] << 8) | p[2];
}

TEST_F(X11Capture, ScreenshotPngEqualsTheGrab) {
  painter_->paint(77);
  auto shot = observe(3, std::nullopt, std::nullopt, true);
  ASSERT_TRUE(shot.ok()) << shot.error().joined();
  EXPECT_EQ(shot.value().first.width, 1920u);
  EXPECT_EQ(shot.value().first.frame, 3u);
  EXPECT_FALSE(shot.value().first.region);
  auto img = decode_png(shot.value().second);
  ASSERT_TRUE(img.ok());
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      ASSERT_EQ(rgb_value(&img.value().pixels[(y * kW + x) * 3]), pattern(x, y, 77))
          << x << "," << y;
    }
  }

  // A region, decoded by zlib and a few lines of Python rather than by libpng.
  auto part = observe(4, std::nullopt, bridge::Region{1500, 800, 1000, 1000}, false);
  ASSERT_TRUE(part.ok());
  EXPECT_EQ(part.value().first.region, (bridge::Region{1500, 800, 420, 280}));
  const auto dir = std::filesystem::temp_directory_path();
  const auto png_path = dir / ("vornalith-x11-" + std::to_string(::getpid()) + ".png");
  const auto raw_path = dir / ("vornalith-x11-" + std::to_string(::getpid()) + ".rgb");
  std::ofstream(png_path, std::ios::binary)
      .write(reinterpret_cast<const char*>(part.value().second.data()),
             static_cast<std::streamsize>(part.value().second.size()));
  const auto script = test_files::source_folder(__FILE__) / "png_to_rgb.py";
  run("/usr/bin/python3 " + script.string() + " " + png_path.string() + " " + raw_path.string());
  std::ifstream in(raw_path, std::ios::binary);
  std::string rgb((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(png_path);
  std::filesystem::remove(raw_path);
  ASSERT_EQ(rgb.size(), std::size_t{420} * 280 * 3);
  for (int y = 0; y < 280; ++y) {
    for (int x = 0; x < 420; ++x) {
      const auto* p = reinterpret_cast<const std::uint8_t*>(rgb.data() + (y * 420 + x) * 3);
      ASSERT_EQ(rgb_value(p), pattern(1500 + x, 800 + y, 77)) << x << "," << y;
    }
  }
}

// A resolution change while a stream runs: the capture follows the new size (smaller and larger)
// instead of ending on the refused grab of the old size, and screenshots follow it too.
TEST(X11Resize, CaptureFollowsTheScreenSize) {
  testing_support::XorgDummy xorg;
  ScopedEnv display("DISPLAY", xorg.display());
  ScopedEnv no_wayland("WAYLAND_DISPLAY", std::nullopt);
  set_test_source(false);
  auto [tx, rx] = mailbox();
  auto stop = video(0, std::move(tx));
  ASSERT_TRUE(stop.ok()) << stop.error().joined();
  ASSERT_TRUE(rx.wait(true, Clock::now() + test_time::limit(std::chrono::seconds(10))).ready());

  struct Step {
    const char* mode;
    int width, height, seed;
  };
  for (const Step& step : {Step{"1280x720", 1280, 720, 5}, Step{"1920x1080", 1920, 1080, 6}}) {
    SCOPED_TRACE(step.mode);
    xorg.resize(step.mode);
    Painter painter(xorg.display());
    painter.cursor(0, 0, 0, 0);
    painter.paint(step.seed, 0, 0, step.width, step.height);
    // Frames of the old size may still be on their way; wait for the new content at its size.
    std::optional<VideoFrame> got;
    const auto deadline = Clock::now() + test_time::limit(std::chrono::seconds(10));
    while (Clock::now() < deadline) {
      Wait w = rx.wait(true, deadline);
      ASSERT_TRUE(w.ready()) << "the stream ended: " << w.error.value_or("no error");
      const AVFrame& f = *w.frame->picture;
      if (f.width == step.width && f.height == step.height &&
          pixel_at(f, step.width - 1, step.height - 1) ==
              pattern(step.width - 1, step.height - 1, step.seed)) {
        got = std::move(w.frame);
        break;
      }
    }
    ASSERT_TRUE(got) << "no frame of the new size";
    for (int y = 0; y < step.height; y += 7) {
      for (int x = 0; x < step.width; x += 5)
        ASSERT_EQ(pixel_at(*got->picture, x, y), pattern(x, y, step.seed)) << x << "," << y;
    }
    auto now = screen();
    ASSERT_TRUE(now.ok());
    EXPECT_EQ(now.value().width, static_cast<std::uint32_t>(step.width));
    EXPECT_EQ(now.value().pixel_height, static_cast<std::uint32_t>(step.height));
    auto shot = grab();
    ASSERT_TRUE(shot.ok()) << shot.error().joined();
    EXPECT_EQ(shot.value()->width, step.width);
    EXPECT_EQ(pixel_at(*shot.value(), step.width - 1, step.height - 1),
              pattern(step.width - 1, step.height - 1, step.seed));
  }
  stop.value().release();
  EXPECT_TRUE(stop.value().wait_finished(test_time::limit(std::chrono::seconds(2))));
}

TEST(X11Failures, NoServer) {
  ScopedEnv display("DISPLAY", ":9999");
  ScopedEnv no_wayland("WAYLAND_DISPLAY", std::nullopt);
  auto g = Grabber::create();
  ASSERT_FALSE(g.ok());
  EXPECT_EQ(g.error().what(), "connect to the X server");
  EXPECT_FALSE(screen().ok());
  auto [tx, rx] = mailbox();
  EXPECT_FALSE(video(0, std::move(tx)).ok());
  EXPECT_TRUE(rx.wait(true, std::nullopt).closed()) << "a failed start releases the sender";
}

TEST(X11Failures, ShallowScreenIsRefused) {
  Xvfb shallow("640x480x16");
  ScopedEnv display("DISPLAY", shallow.display());
  auto g = Grabber::create();
  ASSERT_FALSE(g.ok());
  EXPECT_NE(g.error().what().find("16 bits deep"), std::string::npos) << g.error().what();
}

}  // namespace
}  // namespace vornalith::capture::linux::x11
