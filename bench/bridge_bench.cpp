// Run: build/bench/bridge_bench. Starts build/bridge/vornalith-bridge --test-source itself
// (BM_VideoSession1080p needs ffmpeg for its recording and Debian's OpenH264 library).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bridge/server/tests/bridge_process.hpp"

namespace {

using namespace std::chrono_literals;
using vornalith::bridge::testing::BridgeProcess;
namespace bridge = vornalith::bridge;

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// One "read_clipboard" down the bridge's standard input to its "clipboard_read" on its standard
// output: frame writing, the request loop, the event queue, the writer thread and the pipe.
void BM_RequestRoundTrip(benchmark::State& state) {
  BridgeProcess process;
  process.ready();
  std::vector<double> micros;
  std::uint64_t id = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!process.send(bridge::request::ReadClipboard{++id}) || !process.next(5s)) {
      state.SkipWithError("the bridge did not answer");
      break;
    }
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
  }
  state.counters["p50_us"] = percentile(micros, 0.50);
  state.counters["p99_us"] = percentile(micros, 0.99);
}
BENCHMARK(BM_RequestRoundTrip)->Iterations(20000)->UseRealTime();

// Screenshots of the 1280x720 test screen at the given output width (16:9), one request at a
// time: capture, PNG encoding and the payload through the writer.
void BM_ScreenshotEvents(benchmark::State& state) {
  BridgeProcess process;
  process.ready();
  const auto width = static_cast<std::uint32_t>(state.range(0));
  std::uint64_t id = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    if (!process.send(bridge::request::Screenshot{
            ++id, bridge::request::Size{width, width * 9 / 16}, std::nullopt, false})) {
      state.SkipWithError("the bridge is gone");
      break;
    }
    auto shot = process.next_of<bridge::event::Screenshot>(30s);
    if (!shot || shot->payload.empty()) {
      state.SkipWithError("no screenshot");
      break;
    }
    bytes += shot->payload.size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["shots_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ScreenshotEvents)->Arg(320)->Arg(1280)->UseRealTime()->Unit(benchmark::kMillisecond);

// The bridge's own use of the machine while it streams 1080p video: a replayed 1920 × 1080
// recording (ffmpeg's moving test picture, 30 frames a second) encoded with OpenH264 (arg 0) or
// SVT-AV1 (arg 1), in sessions of kSessionTime in which the bandwidth estimate climbs, wobbles and
// falls back as a congestion controller's does, and the viewer asks for a keyframe now and then.
// Reported: resident memory before, at the peak of and after the sessions, anonymous memory and
// threads at their peak, CPU (cores busy) while streaming, frames and keyframes a minute and the
// longest pause between two packets.
constexpr auto kSessionTime = 30s;
constexpr auto kEstimateStep = 500ms;
constexpr auto kKeyframeEvery = 10s;
constexpr std::uint64_t kCeiling = 8'000'000;

struct Usage {
  double rss_mb = 0;
  double anon_mb = 0;
  int threads = 0;
  double cpu_s = 0;
};

Usage usage(pid_t pid) {
  Usage u;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") status >> u.rss_mb, u.rss_mb /= 1024;
    if (key == "RssAnon:") status >> u.anon_mb, u.anon_mb /= 1024;
    if (key == "Threads:") status >> u.threads;
  }
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // Fields after the command's closing parenthesis: utime and stime are the 12th and 13th.
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 1; i <= 13 && rest >> field; ++i) {
    if (i >= 12) ticks += std::stod(field);
  }
  u.cpu_s = ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
  return u;
}

// The estimate a congestion controller gives at step `i`: a climb from 1 Mbit/s by 8 % a step
// to the ceiling, small wobbles there, and every 14th step a fall by a quarter that it climbs
// back from.
std::uint64_t estimate(int i) {
  static std::vector<std::uint64_t> steps = [] {
    std::vector<std::uint64_t> v;
    double e = 1'000'000;
    for (int n = 0; n < 1000; ++n) {
      if (n % 14 == 13) {
        e *= 0.75;
      } else {
        e = std::min(e * 1.08, static_cast<double>(kCeiling));
      }
      const double wobble = 1.0 + 0.03 * ((n % 3) - 1);
      v.push_back(static_cast<std::uint64_t>(e * wobble));
    }
    return v;
  }();
  return steps[static_cast<std::size_t>(i) % steps.size()];
}

const std::string& recording_1080p() {
  static const std::string path = [] {
    const auto file = std::filesystem::temp_directory_path() /
                      ("bridge_bench_" + std::to_string(::getpid()) + ".y4m");
    const std::string command =
        "ffmpeg -v error -nostdin -y -f lavfi -i testsrc2=size=1920x1080:rate=30 -frames:v 30 "
        "-pix_fmt yuv420p -f yuv4mpegpipe " +
        file.string();
    return std::system(command.c_str()) == 0 ? file.string() : std::string();
  }();
  return path;
}

void BM_VideoSession1080p(benchmark::State& state) {
  const bool av1 = state.range(0) == 1;
  const std::string& recording = recording_1080p();
  if (recording.empty()) {
    state.SkipWithError("ffmpeg could not make the recording");
    return;
  }
  const auto cache = vornalith::bridge::testing::temp_folder("bridge-bench-cache");
  std::filesystem::create_directories(cache / "vornalith");
  std::vector<std::string> args{"--test-source"};
  if (!av1) {
    std::filesystem::copy_file("/usr/lib/x86_64-linux-gnu/libopenh264.so.7",
                               cache / "vornalith" / "libopenh264-2.6.0-linux64.8.so");
    args.push_back("--openh264");
  }
  BridgeProcess process({{"VORNALITH_TEST_RECORDING", recording}, {"XDG_CACHE_HOME", cache}}, args);
  process.ready();
  std::this_thread::sleep_for(1s);
  const Usage idle = usage(process.pid());
  Usage peak = idle, after = idle;
  double streaming_cpu = 0, streaming_s = 0, longest_gap_ms = 0;
  std::uint64_t frames = 0, keyframes = 0, stream = 0;
  for (auto _ : state) {
    bridge::VideoSettings s;
    s.encoder = vornalith::Encoder{av1 ? vornalith::Codec::kAv1 : vornalith::Codec::kH264,
                                   av1 ? "libsvtav1" : "openh264", false};
    s.width = 1920;
    s.height = 1080;
    s.fps = 30;
    s.quality = 70;
    s.max_bitrate = kCeiling;
    if (!process.send(bridge::request::Video{++stream, s})) {
      state.SkipWithError("the bridge is gone");
      break;
    }
    const auto start = std::chrono::steady_clock::now();
    const double cpu0 = usage(process.pid()).cpu_s;
    auto next_estimate = start, next_keyframe = start + kKeyframeEvery, next_sample = start + 1s;
    std::optional<std::chrono::steady_clock::time_point> last_packet;
    int step = 0;
    for (auto now = start; now - start < kSessionTime; now = std::chrono::steady_clock::now()) {
      if (now >= next_estimate) {
        (void)process.send(bridge::request::Bandwidth{stream, estimate(step++)});
        next_estimate += kEstimateStep;
      }
      if (now >= next_keyframe) {
        (void)process.send(bridge::request::Keyframe{stream});
        next_keyframe += kKeyframeEvery;
      }
      if (now >= next_sample) {
        const Usage u = usage(process.pid());
        peak.rss_mb = std::max(peak.rss_mb, u.rss_mb);
        peak.anon_mb = std::max(peak.anon_mb, u.anon_mb);
        peak.threads = std::max(peak.threads, u.threads);
        next_sample += 1s;
      }
      auto frame = process.next(10ms);
      if (!frame) continue;
      if (auto* ended = std::get_if<bridge::event::Ended>(&frame->message)) {
        state.SkipWithError(("the stream ended: " + ended->error).c_str());
        return;
      }
      auto* packet = std::get_if<bridge::event::Packet>(&frame->message);
      if (!packet || packet->stream != stream) continue;
      const auto at = std::chrono::steady_clock::now();
      if (last_packet) {
        longest_gap_ms = std::max(
            longest_gap_ms, std::chrono::duration<double, std::milli>(at - *last_packet).count());
      }
      last_packet = at;
      ++frames;
      keyframes += packet->keyframe;
    }
    streaming_cpu += usage(process.pid()).cpu_s - cpu0;
    streaming_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    (void)process.send(bridge::request::Stop{stream});
    // What the stream leaves behind once it has gone.
    const auto settle = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < settle)
      (void)process.next(100ms);
    after = usage(process.pid());
  }
  std::error_code ignored;
  std::filesystem::remove_all(cache, ignored);
  const double minutes = streaming_s / 60;
  state.counters["rss_idle_mb"] = idle.rss_mb;
  state.counters["rss_peak_mb"] = peak.rss_mb;
  state.counters["rss_after_mb"] = after.rss_mb;
  state.counters["anon_peak_mb"] = peak.anon_mb;
  state.counters["threads_peak"] = peak.threads;
  state.counters["cpu_cores"] = streaming_s > 0 ? streaming_cpu / streaming_s : 0;
  state.counters["fps"] = streaming_s > 0 ? static_cast<double>(frames) / streaming_s : 0;
  state.counters["keyframes_per_min"] = minutes > 0 ? static_cast<double>(keyframes) / minutes : 0;
  state.counters["longest_gap_ms"] = longest_gap_ms;
}
BENCHMARK(BM_VideoSession1080p)
    ->ArgName("av1")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
