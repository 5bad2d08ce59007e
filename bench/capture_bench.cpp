// Run: build/bench/capture_bench (needs Xvfb, scrot and ImageMagick's import; the portal grab
// needs the headless mutter desktop of the Wayland capture tests).
#include <benchmark/benchmark.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <random>
#include <thread>

#include <spa/param/video/raw.h>

#include "bridge/capture/capture.hpp"
#include "bridge/capture/linux/pipewire_stream.hpp"
#include "bridge/capture/linux/tests/mutter_support.hpp"
#include "bridge/capture/linux/tests/process_support.hpp"
#include "bridge/capture/linux/wayland.hpp"
#include "bridge/capture/linux/x11.hpp"
#include "bridge/capture/png_codec.hpp"
#include "bridge/capture/screenshot.hpp"
#include "bridge/input/tests/desktop_support.hpp"
#include "proto/tests/source_folder.hpp"

namespace {

using vornalith::capture::testing_support::Child;
using vornalith::capture::testing_support::Xvfb;

constexpr int kW = 1920, kH = 1080;

// Desktop-like content: a gradient wallpaper, flat windows with title bars, and rows of small
// glyph-like marks standing in for text. Deterministic.
void paint_desktop(const std::string& display) {
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  xcb_gcontext_t gc = xcb_generate_id(c);
  xcb_create_gc(c, gc, s->root, 0, nullptr);
  std::vector<std::uint32_t> px(static_cast<std::size_t>(kW) * kH);
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      px[y * kW + x] = (static_cast<std::uint32_t>(40 + x * 60 / kW) << 16) |
                       (static_cast<std::uint32_t>(70 + y * 80 / kH) << 8) | 140u;
    }
  }
  std::mt19937 rng(7);
  struct Win {
    int x, y, w, h;
  };
  for (const Win& w : {Win{100, 80, 900, 700}, Win{700, 300, 1000, 650}, Win{1300, 60, 560, 400}}) {
    for (int y = w.y; y < w.y + w.h; ++y) {
      for (int x = w.x; x < w.x + w.w; ++x) {
        px[y * kW + x] = y < w.y + 30 ? 0x303438u : 0xf6f6f6u;
      }
    }
    for (int line = w.y + 45; line + 12 < w.y + w.h; line += 18) {
      int x = w.x + 12;
      while (x + 8 < w.x + w.w - 12) {
        const int word = 3 + static_cast<int>(rng() % 8);
        for (int ch = 0; ch < word && x + 8 < w.x + w.w - 12; ++ch, x += 8) {
          const std::uint32_t glyph = rng();
          for (int gy = 0; gy < 11; ++gy) {
            for (int gx = 0; gx < 6; ++gx) {
              if ((glyph >> ((gy * 6 + gx) % 31)) & 1) px[(line + gy) * kW + x + gx] = 0x202020u;
            }
          }
        }
        x += 8;
      }
    }
  }
  for (int y = 0; y < kH; y += 32) {
    const int n = std::min(32, kH - y);
    xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, s->root, gc, kW, n, 0, y, 0, 24,
                  static_cast<std::uint32_t>(kW * n * 4),
                  reinterpret_cast<const std::uint8_t*>(px.data() + y * kW));
  }
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  xcb_disconnect(c);
}

Xvfb& desktop() {
  static std::unique_ptr<Xvfb> x = [] {
    auto server = std::make_unique<Xvfb>("1920x1080x24");
    setenv("DISPLAY", server->display().c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    paint_desktop(server->display());
    return server;
  }();
  return *x;
}

void run_tool(benchmark::State& state, const std::vector<std::string>& argv) {
  desktop();
  for (auto _ : state) {
    Child tool = Child::spawn(argv);
    if (tool.wait() != 0) {
      state.SkipWithError((argv[0] + " failed").c_str());
      return;
    }
  }
  std::error_code ec;
  state.counters["png_bytes"] = static_cast<double>(std::filesystem::file_size(argv.back(), ec));
}

const std::string kOut = std::filesystem::temp_directory_path() / "vornalith-bench-shot.png";

void BM_X11Grab(benchmark::State& state) {
  desktop();
  auto grabber = vornalith::capture::linux::x11::Grabber::create();
  if (!grabber.ok()) return state.SkipWithError(grabber.error().joined().c_str());
  for (auto _ : state) {
    auto shot = grabber.value()->grab();
    if (!shot.ok()) return state.SkipWithError(shot.error().joined().c_str());
    benchmark::DoNotOptimize(shot.value().picture->data[0]);
  }
}
BENCHMARK(BM_X11Grab)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OurScreenshot(benchmark::State& state) {
  desktop();
  vornalith::capture::set_test_source(false);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto shot = vornalith::capture::observe(1, std::nullopt, std::nullopt, true);
    if (!shot.ok()) return state.SkipWithError(shot.error().joined().c_str());
    bytes = shot.value().second.size();
  }
  state.counters["png_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_OurScreenshot)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Scrot(benchmark::State& state) {
  run_tool(state, {"scrot", "-o", kOut});
}
BENCHMARK(BM_Scrot)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Import(benchmark::State& state) {
  run_tool(state, {"import", "-silent", "-window", "root", kOut});
}
BENCHMARK(BM_Import)->Unit(benchmark::kMillisecond)->UseRealTime();

// The PNG encoding of the same grab with several zlib levels and filter sets (libpng flags:
// 0x08 none, 0x10 sub, 0xf8 all).
void BM_PngSettings(benchmark::State& state) {
  desktop();
  auto pic = vornalith::capture::linux::x11::grab();
  if (!pic.ok()) return state.SkipWithError(pic.error().joined().c_str());
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(kW) * kH * 3);
  for (int y = 0; y < kH; ++y) {
    const std::uint8_t* src = pic.value()->data[0] + y * pic.value()->linesize[0];
    for (int x = 0; x < kW; ++x) {
      rgb[(y * kW + x) * 3 + 0] = src[4 * x + 2];
      rgb[(y * kW + x) * 3 + 1] = src[4 * x + 1];
      rgb[(y * kW + x) * 3 + 2] = src[4 * x + 0];
    }
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto png = vornalith::capture::encode_png_with(rgb.data(), kW, kH, kW * 3,
                                                   static_cast<int>(state.range(0)),
                                                   static_cast<int>(state.range(1)));
    bytes = png.value().size();
  }
  state.counters["png_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_PngSettings)
    ->ArgsProduct({{1, 3, 6}, {0x08, 0x10, 0xf8}})
    ->ArgNames({"level", "filters"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The portal path per frame: one PipeWire buffer of a 1080p screen (rows padded, as compositors
// hand them out) copied into a picture of the reused pool, which is all a frame costs there.
void BM_PortalFrameCopy(benchmark::State& state) {
  namespace wl = vornalith::capture::linux::wayland;
  const wl::RawFormat format{SPA_VIDEO_FORMAT_BGRx, kW, kH};
  const std::int32_t stride = kW * 4 + 256;
  std::vector<std::uint8_t> mapped(static_cast<std::size_t>(stride) * kH);
  std::mt19937 rng(3);
  for (auto& b : mapped)
    b = static_cast<std::uint8_t>(rng());
  vornalith::capture::PicturePool pool(AV_PIX_FMT_BGR0, kW, kH);
  for (auto _ : state) {
    auto picture = wl::to_frame(mapped, 0, stride, format, &pool);
    if (!picture) return state.SkipWithError("no picture");
    benchmark::DoNotOptimize((*picture)->data[0]);
  }
}
BENCHMARK(BM_PortalFrameCopy)->Unit(benchmark::kMillisecond)->UseRealTime();

// A whole screenshot grab through the portal on the headless mutter desktop (1280 × 720): a new
// PipeWire stream on the shared screen and its first frame. Runs last: the desktop points the
// process's environment at Wayland. The desktop and its window end with the program.
// The painter window of the Wayland capture tests, found from the build tree as a test finds it.
constexpr char kPainter[] = "bridge/capture/linux/tests/wayland_painter.py";
constexpr auto kShareWait = std::chrono::seconds(20);

struct PortalDesk {
  vornalith::capture::testing_support::MutterDesktop desktop;
  std::unique_ptr<vornalith::bridge::input::testing::Child> painter;
  ~PortalDesk() {
    vornalith::capture::linux::wayland::drop_session();
    painter.reset();
  }
};

PortalDesk& portal_desk() {
  namespace wl = vornalith::capture::linux::wayland;
  static PortalDesk desk;
  if (!desk.desktop.ready() || desk.painter) return desk;
  std::string token =
      vornalith::capture::testing_support::read_file("/proc/sys/kernel/random/uuid");
  token.erase(token.find_last_not_of('\n') + 1);
  desk.desktop.seed_screencast(token);
  std::filesystem::create_directories(wl::token_path().parent_path());
  std::ofstream(wl::token_path()) << token;
  // A ScreenCast-only session: the screen is shared without a dialog.
  wl::set_input_probe([] { return true; });
  // A window that keeps changing a corner, so that every new stream gets frames at once.
  std::ofstream(desk.desktop.folder() / "turn") << 0;
  desk.painter =
      std::make_unique<vornalith::bridge::input::testing::Child>(std::vector<std::string>{
          "/usr/bin/python3",
          (vornalith::test_files::source_folder(kPainter) / "wayland_painter.py").string(),
          (desk.desktop.folder() / "turn").string()});
  (void)desk.painter->line();
  return desk;
}

void BM_PortalGrab(benchmark::State& state) {
  namespace wl = vornalith::capture::linux::wayland;
  PortalDesk& desk = portal_desk();
  if (!desk.desktop.ready()) return state.SkipWithError(desk.desktop.why_not().c_str());
  vornalith::capture::set_test_source(false);
  // A portal that asks the user instead of restoring the seeded choice never answers: the share
  // runs on a thread of its own, which the benchmark leaves behind after its limit.
  auto outcome = std::make_shared<std::promise<vornalith::Result<vornalith::bridge::Screen>>>();
  auto shared = outcome->get_future();
  std::thread([outcome] { outcome->set_value(wl::share()); }).detach();
  if (shared.wait_for(kShareWait) != std::future_status::ready)
    return state.SkipWithError("the portal asked the user instead of restoring the stored choice");
  if (auto screen = shared.get(); !screen.ok())
    return state.SkipWithError(screen.error().joined().c_str());
  for (auto _ : state) {
    auto frame = wl::grab();
    if (!frame.ok()) return state.SkipWithError(frame.error().joined().c_str());
    benchmark::DoNotOptimize(frame.value()->data[0]);
  }
}
BENCHMARK(BM_PortalGrab)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
