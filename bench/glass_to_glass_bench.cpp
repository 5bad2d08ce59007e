// Run: build/bench/glass_to_glass_bench (needs node, Debian's chromium and openh264, and the
// browser tests' driver: ./dev setup). Glass-to-glass latency of the desktop's video on loopback:
// the real `vornalith --local --test-source` and its bridge replay a 1080p30 recording whose every
// frame carries the test source's stamp (frame number and wall-clock capture time in black and
// white squares); headless chromium (glass_to_glass.mjs) decodes the stream and, as each frame is
// presented, reads the stamp back and takes the wall clock. The path measured: the picture drawn
// and stamped → encoded → the service's WebRTC engine → chromium's jitter buffer and decoder →
// the frame callback.
//
// Counters: latency percentiles in ms (p50, p95, max), the capture-to-receive part of the latency
// (the frame's last packet in chromium), chromium's mean jitter-buffer delay and decode time, the
// frames read and those whose stamp did not read, the received bit rate, and the CPU of the service
// and the bridge over the measured window, together and each, in percent of one core, for the one
// stream.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/support.hpp"
#include "proto/json/codec.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vornalith::bench::spawn;

// The recording: 1080p at 30 frames a second, a moving square on the test source's gradient. Its
// frames are all different, so the replay sends one in every slot.
constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;
constexpr std::uint32_t kFrameRate = 30;
constexpr std::uint32_t kFrames = 30;
// The viewer's warm-up (first keyframe, the bit rate's ramp) and the measured window after it.
constexpr int kWarmupSeconds = 3;
constexpr int kMeasureSeconds = 15;
constexpr auto kStartLimit = 30s;
// Debian's OpenH264, which a build without the vendor's digests accepts under the release's name.
constexpr char kDebianOpenH264[] = "/usr/lib/x86_64-linux-gnu/libopenh264.so.7";
constexpr char kOpenH264File[] = "libopenh264-2.6.0-linux64.8.so";
constexpr char kViewer[] = "bench/glass_to_glass.mjs";

// The viewer script in this checkout: looked for from the benchmark's folder upwards (the build
// tree lies inside the checkout and has a bench/ folder of its own).
fs::path viewer_script() {
  std::error_code ec;
  for (fs::path dir = fs::read_symlink("/proc/self/exe", ec).parent_path(); !dir.empty();
       dir = dir.parent_path()) {
    if (fs::exists(dir / kViewer, ec)) return dir / kViewer;
    if (dir == dir.parent_path()) break;
  }
  throw std::runtime_error(std::string("cannot find ") + kViewer);
}

// A 4:2:0 YUV4MPEG2 file of the recording.
void write_recording(const fs::path& path) {
  std::ofstream out(path, std::ios::binary);
  out << "YUV4MPEG2 W" << kWidth << " H" << kHeight << " F" << kFrameRate << ":1 C420jpeg\n";
  std::vector<std::uint8_t> luma(std::size_t{kWidth} * kHeight);
  std::vector<std::uint8_t> u(std::size_t{kWidth / 2} * (kHeight / 2));
  std::vector<std::uint8_t> v(u.size());
  for (std::uint32_t y = 0; y < kHeight / 2; ++y) {
    for (std::uint32_t x = 0; x < kWidth / 2; ++x) {
      u[y * (kWidth / 2) + x] = static_cast<std::uint8_t>(128 + 100 * (2.0 * x / kWidth - 0.5));
      v[y * (kWidth / 2) + x] = static_cast<std::uint8_t>(128 + 100 * (2.0 * y / kHeight - 0.5));
    }
  }
  const std::uint32_t side = kHeight / 4;
  const std::uint32_t top = kHeight / 3;
  for (std::uint32_t i = 0; i < kFrames; ++i) {
    const std::uint32_t left = i * (kWidth - side) / kFrames;
    for (std::uint32_t y = 0; y < kHeight; ++y) {
      for (std::uint32_t x = 0; x < kWidth; ++x) {
        const bool square = y >= top && y < top + side && x >= left && x < left + side;
        luma[y * kWidth + x] =
            square ? 235 : static_cast<std::uint8_t>(16 + 160 * (x + y) / (kWidth + kHeight));
      }
    }
    out << "FRAME\n";
    out.write(reinterpret_cast<const char*>(luma.data()),
              static_cast<std::streamsize>(luma.size()));
    out.write(reinterpret_cast<const char*>(u.data()), static_cast<std::streamsize>(u.size()));
    out.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size()));
  }
  if (!out.flush()) throw std::runtime_error("cannot write the recording " + path.string());
}

// This process's environment with `set` (NAME=value) in place and `drop` removed.
std::vector<std::string> environment(const std::vector<std::string>& set,
                                     const std::vector<std::string>& drop) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    auto named = [&name](const std::string& s) { return s.substr(0, s.find('=')) == name; };
    if (std::none_of(set.begin(), set.end(), named) &&
        std::find(drop.begin(), drop.end(), name) == drop.end()) {
      env.push_back(entry);
    }
  }
  env.insert(env.end(), set.begin(), set.end());
  return env;
}

// The child of `parent` whose program is named `name`, looked for among every thread's children.
std::optional<pid_t> child_named(pid_t parent, const std::string& name) {
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(parent) + "/task", ec)) {
    std::ifstream children(task.path() / "children");
    pid_t pid = 0;
    while (children >> pid) {
      std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
      std::string program;
      std::getline(cmdline, program, '\0');
      if (fs::path(program).filename() == name) return pid;
    }
  }
  return std::nullopt;
}

// `vornalith --local --test-source` replaying the recording, with its bridge; both end with the
// object.
struct Desktop {
  fs::path dir;
  pid_t service = -1;
  pid_t bridge = -1;
  int service_stdin = -1;

  Desktop() {
    char pattern[] = "/tmp/glass-bench-XXXXXX";
    if (!::mkdtemp(pattern)) throw std::runtime_error("no scratch folder");
    dir = pattern;
    write_recording(dir / "recording.y4m");
    // The service starts the bridge found next to its own executable.
    fs::create_directories(dir / "bin");
    for (auto [from, name] : {std::pair<const char*, const char*>{VORNALITH_EXE, "vornalith"},
                              {VORNALITH_BRIDGE_EXE, "vornalith-bridge"}}) {
      std::error_code ec;
      fs::create_hard_link(from, dir / "bin" / name, ec);
      if (ec) fs::copy_file(from, dir / "bin" / name);
    }
    fs::create_directories(dir / "cache" / "vornalith");
    std::error_code ec;
    fs::copy_file(kDebianOpenH264, dir / "cache" / "vornalith" / kOpenH264File, ec);
    const auto env = environment(
        {"HOME=" + dir.string(), "XDG_CACHE_HOME=" + (dir / "cache").string(),
         "XDG_STATE_HOME=" + (dir / "state").string(),
         "VORNALITH_TEST_RECORDING=" + (dir / "recording.y4m").string()},
        {"DISPLAY", "WAYLAND_DISPLAY", "VORNALITH_TEST_PAUSE_MS", "VORNALITH_TEST_MOTION"});
    // Close-on-exec: the service must not hold the write end of its own standard input.
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
    const int log = ::open((dir / "service.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    service = spawn({(dir / "bin" / "vornalith").string(), "--config",
                     (dir / "client.toml").string(), "--test-source", "--local"},
                    in[0], log, &env);
    ::close(in[0]);
    if (log >= 0) ::close(log);
    service_stdin = in[1];
    if (service < 0) throw std::runtime_error("cannot start vornalith");
    const auto end = std::chrono::steady_clock::now() + kStartLimit;
    while (!(fs::exists(socket()) && bridge > 0)) {
      if (std::chrono::steady_clock::now() > end)
        throw std::runtime_error("the local vornalith did not come up: " + this->log());
      std::this_thread::sleep_for(100ms);
      if (auto pid = child_named(service, "vornalith-bridge")) bridge = *pid;
    }
  }
  ~Desktop() {
    if (service_stdin >= 0) ::close(service_stdin);
    if (service > 0) {
      ::kill(service, SIGTERM);
      ::waitpid(service, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  fs::path socket() const { return dir / "client.sock"; }
  // CPU seconds so far of the service and of the bridge.
  std::pair<double, double> cpu_seconds() const {
    return {vornalith::bench::process_cpu_seconds(service),
            vornalith::bench::process_cpu_seconds(bridge)};
  }
  std::string log() const {
    std::ifstream in(dir / "service.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
};

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * values.size()));
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

std::vector<double> numbers(const vornalith::json::Value& result, std::string_view key) {
  std::vector<double> out;
  if (const auto* list = result.find(key)) {
    for (const auto& v : list->array())
      out.push_back(v.as_f64());
  }
  return out;
}

double number(const vornalith::json::Value* object, std::string_view key) {
  const auto* v = object ? object->find(key) : nullptr;
  return v && v->is_number() ? v->as_f64() : 0;
}

// One viewer for the measured window. The CPU window opens when the page says the warm-up is over
// and closes with its result.
void view(benchmark::State& state, Desktop& desktop, const std::string& codec, bool audio,
          bool low_delay) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
  const auto script = viewer_script();
  const pid_t node = spawn(
      {"node", script.string(), desktop.socket().string(), codec, std::to_string(kWarmupSeconds),
       std::to_string(kMeasureSeconds), audio ? "1" : "0", low_delay ? "1" : "0"},
      -1, out[1]);
  ::close(out[1]);
  if (node < 0) {
    ::close(out[0]);
    throw std::runtime_error("cannot start node");
  }
  std::FILE* from = ::fdopen(out[0], "r");
  std::optional<std::pair<double, double>> cpu_start;
  std::chrono::steady_clock::time_point wall_start;
  std::string result_line;
  std::string line;
  char buffer[1 << 16];
  while (std::fgets(buffer, sizeof buffer, from)) {
    line += buffer;
    if (line.back() != '\n') continue;
    if (line.starts_with("{\"measuring\"")) {
      cpu_start = desktop.cpu_seconds();
      wall_start = std::chrono::steady_clock::now();
    } else {
      result_line = line;
    }
    if (!result_line.empty()) break;
    line.clear();
  }
  std::pair<double, double> cpu{};
  if (cpu_start) {
    const auto [service, bridge] = desktop.cpu_seconds();
    cpu = {service - cpu_start->first, bridge - cpu_start->second};
  }
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  std::fclose(from);
  int status = 0;
  ::waitpid(node, &status, 0);
  if (!cpu_start || result_line.empty() || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("the chromium viewer failed; the desktop's log: " + desktop.log());

  auto parsed = vornalith::json::parse(result_line);
  if (!parsed) throw std::runtime_error("unreadable viewer result: " + result_line);
  const auto& result = parsed.value();
  const auto latencies = numbers(result, "latencies");
  const auto received = numbers(result, "received");
  if (latencies.empty()) throw std::runtime_error("no stamped frame was read");
  const auto* inbound = result.find("inbound");
  const double window_ms = number(&result, "window_ms");
  const double emitted = number(inbound, "jitterBufferEmittedCount");
  const double decoded = number(inbound, "framesDecoded");

  state.counters["p50_ms"] = percentile(latencies, 50);
  state.counters["p95_ms"] = percentile(latencies, 95);
  state.counters["max_ms"] = percentile(latencies, 100);
  state.counters["recv_p50_ms"] = percentile(received, 50);
  state.counters["recv_p95_ms"] = percentile(received, 95);
  state.counters["jitbuf_ms"] =
      emitted > 0 ? 1000 * number(inbound, "jitterBufferDelay") / emitted : 0;
  state.counters["decode_ms"] =
      decoded > 0 ? 1000 * number(inbound, "totalDecodeTime") / decoded : 0;
  state.counters["frames"] = static_cast<double>(latencies.size());
  state.counters["fps"] =
      window_ms > 0 ? 1000 * static_cast<double>(latencies.size()) / window_ms : 0;
  state.counters["unread"] = number(&result, "unreadable");
  state.counters["width"] = number(inbound, "frameWidth");
  state.counters["height"] = number(inbound, "frameHeight");
  state.counters["cpu_pct"] = wall > 0 ? 100 * (cpu.first + cpu.second) / wall : 0;
  state.counters["service_cpu_pct"] = wall > 0 ? 100 * cpu.first / wall : 0;
  state.counters["bridge_cpu_pct"] = wall > 0 ? 100 * cpu.second / wall : 0;
  const double bytes =
      number(inbound, "bytesReceived") - number(result.find("before"), "bytesReceived");
  state.counters["Mbps"] = window_ms > 0 ? bytes * 8 / 1e3 / window_ms : 0;
}

Desktop& desktop() {
  static Desktop d;
  return d;
}

// `low_delay`: the page asks chromium's receiver for no jitter buffer and no playout delay, as the
// browser app does; without it chromium's defaults decide.
void BM_GlassToGlass(benchmark::State& state, const char* codec, bool audio, bool low_delay) {
  try {
    Desktop& d = desktop();
    for (auto _ : state)
      view(state, d, codec, audio, low_delay);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}
BENCHMARK_CAPTURE(BM_GlassToGlass, h264, "H264", true, true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_GlassToGlass, h264_video_only, "H264", false, true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_GlassToGlass, h264_default_receiver, "H264", true, false)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_GlassToGlass, av1, "AV1", true, true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
