// Encoding speed of the bridge's software video encoders on screen-like pictures: frames per
// second and CPU time per frame, for OpenH264 and SVT-AV1 at 1080p and 720p, and the same
// pictures through the ffmpeg command line with the same encoder and rate settings as an anchor
// (Debian's ffmpeg has no OpenH264, so only SVT-AV1 has one). OpenH264 is Debian's library,
// provided through the bridge's own checks and loader.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "bridge/media/encoder.hpp"
#include "bridge/media/openh264_library.hpp"

namespace {

using namespace vornalith;
using namespace vornalith::bridge;
namespace fs = std::filesystem;

constexpr int kPictures = 60;  // distinct moving pictures, cycled
constexpr std::uint64_t kBitrate = 8'000'000;
constexpr std::uint32_t kQuality = 70;
constexpr std::uint32_t kFps = 60;

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double children_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A desktop-like NV12 picture: a still gradient with a window-sized block that moves each frame.
av::Frame picture(int width, int height, int t) {
  av::Frame f = av::make_frame();
  f->format = AV_PIX_FMT_NV12;
  f->width = width;
  f->height = height;
  av_frame_get_buffer(f.get(), 32);
  const int bx = (t * 16) % (width / 2), by = height / 4;
  for (int y = 0; y < height; ++y) {
    std::uint8_t* row = f->data[0] + static_cast<std::ptrdiff_t>(y) * f->linesize[0];
    for (int x = 0; x < width; ++x) {
      const bool block = x >= bx && x < bx + width / 3 && y >= by && y < by + height / 3;
      row[x] = block ? static_cast<std::uint8_t>(40 + ((x / 8 + y / 16 + t) % 8) * 24)
                     : static_cast<std::uint8_t>(16 + 200 * (x + y) / (width + height));
    }
  }
  for (int y = 0; y < height / 2; ++y) {
    std::uint8_t* row = f->data[1] + static_cast<std::ptrdiff_t>(y) * f->linesize[1];
    for (int x = 0; x < width; ++x)
      row[x] = static_cast<std::uint8_t>(112 + (x + y) % 32);
  }
  return f;
}

std::vector<av::Frame> pictures(int width, int height) {
  std::vector<av::Frame> out;
  for (int i = 0; i < kPictures; ++i)
    out.push_back(picture(width, height, i));
  return out;
}

bool provide_openh264() {
  static std::once_flag once;
  std::call_once(once, [] {
    const fs::path lib = "/usr/lib/x86_64-linux-gnu/libopenh264.so.7";
    const auto cache = fs::temp_directory_path() / ("media_bench_" + std::to_string(getpid()));
    fs::create_directories(cache / "vornalith");
    fs::copy_file(lib, cache / "vornalith" / "libopenh264-bench.so",
                  fs::copy_options::overwrite_existing);
    setenv("XDG_CACHE_HOME", cache.c_str(), 1);
    std::ifstream in(lib, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    openh264::Release r{"https://127.0.0.1:9", "libopenh264-bench.so", "", openh264::sha256(bytes),
                        ""};
    openh264::use_release(r);
    openh264::prepare(true, false);
  });
  return openh264::library() != nullptr;
}

bridge::VideoSettings settings(const std::string& name, Codec codec, int width, int height) {
  bridge::VideoSettings s;
  s.encoder = vornalith::Encoder{codec, name, false};
  s.width = static_cast<std::uint32_t>(width);
  s.height = static_cast<std::uint32_t>(height);
  s.fps = kFps;
  s.quality = kQuality;
  s.max_bitrate = kBitrate;
  return s;
}

void encode(benchmark::State& state, const std::string& name, Codec codec) {
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  if (name == "openh264" && !provide_openh264()) {
    state.SkipWithError("OpenH264 is not available");
    return;
  }
  auto frames = pictures(width, height);
  auto opened = encode::Encoder::open(settings(name, codec, width, height), *frames[0]);
  if (!opened) {
    state.SkipWithError(opened.error().joined().c_str());
    return;
  }
  encode::Encoder encoder = std::move(opened).value();
  std::int64_t n = 0, bytes = 0;
  const auto start = std::chrono::steady_clock::now();
  const double cpu0 = cpu_seconds();
  for (auto _ : state) {
    auto packets =
        encoder.encode(*frames[static_cast<std::size_t>(n % kPictures)], n * 1500, start, n == 0);
    if (!packets) {
      state.SkipWithError(packets.error().joined().c_str());
      return;
    }
    for (const auto& p : packets.value())
      bytes += static_cast<std::int64_t>(p.bytes.size());
    ++n;
  }
  const double cpu = cpu_seconds() - cpu0;
  state.counters["fps"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
  state.counters["cpu_ms_per_frame"] = cpu * 1000.0 / static_cast<double>(n);
  state.counters["kbit_per_s_at_60fps"] =
      static_cast<double>(bytes) * 8 * kFps / 1000.0 / static_cast<double>(n);
}

void BM_OpenH264(benchmark::State& state) {
  encode(state, "openh264", Codec::kH264);
}
void BM_SvtAv1(benchmark::State& state) {
  encode(state, "libsvtav1", Codec::kAv1);
}

// The same pictures, written once as raw NV12, encoded by the ffmpeg command line with the
// bridge's SVT-AV1 settings for 1.4 (see the encoder options: preset 10, screen content, low
// delay, 25 ms buffers, no maximum rate).
void BM_FfmpegCliSvtAv1(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  constexpr int kLoops = 4;  // frames encoded per run: kPictures × kLoops
  const auto dir = fs::temp_directory_path() / ("media_bench_cli_" + std::to_string(getpid()));
  fs::create_directories(dir);
  const auto raw = dir / ("in_" + std::to_string(width) + ".nv12");
  {
    std::ofstream out(raw, std::ios::binary);
    for (const auto& f : pictures(width, height)) {
      for (int y = 0; y < height; ++y) {
        out.write(reinterpret_cast<const char*>(f->data[0] +
                                                static_cast<std::ptrdiff_t>(y) * f->linesize[0]),
                  width);
      }
      for (int y = 0; y < height / 2; ++y) {
        out.write(reinterpret_cast<const char*>(f->data[1] +
                                                static_cast<std::ptrdiff_t>(y) * f->linesize[1]),
                  width);
      }
    }
  }
  const std::uint64_t rate = kBitrate * kQuality / 100;
  const std::string command =
      "ffmpeg -v error -nostdin -stream_loop " + std::to_string(kLoops - 1) +
      " -f rawvideo -pix_fmt nv12 -s " + std::to_string(width) + "x" + std::to_string(height) +
      " -r " + std::to_string(kFps) + " -i " + raw.string() +
      " -pix_fmt yuv420p -color_range tv -colorspace bt709 -c:v libsvtav1 -preset 10 -g " +
      std::to_string(kFps * 600) + " -b:v " + std::to_string(rate) + " -bufsize " +
      std::to_string(rate / 10) +
      " -svtav1-params rtc=1:scm=2:pred-struct=1:buf-initial-sz=25:buf-optimal-sz=25 -f null - "
      "2>/dev/null";
  double frames = 0, cpu = 0;
  for (auto _ : state) {
    const double c0 = children_cpu_seconds();
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("the ffmpeg command line failed");
      break;
    }
    cpu += children_cpu_seconds() - c0;
    frames += kPictures * kLoops;
  }
  fs::remove_all(dir);
  state.counters["fps"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
  state.counters["cpu_ms_per_frame"] = frames > 0 ? cpu * 1000.0 / frames : 0;
}

// Long enough that the encoders' start-up weighs no more than in the command line's 240 frames.
BENCHMARK(BM_OpenH264)
    ->Args({1920, 1080})
    ->Args({1280, 720})
    ->UseRealTime()
    ->MinTime(10)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SvtAv1)
    ->Args({1920, 1080})
    ->Args({1280, 720})
    ->UseRealTime()
    ->MinTime(10)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FfmpegCliSvtAv1)
    ->Args({1920, 1080})
    ->Args({1280, 720})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
