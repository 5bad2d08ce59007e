// Run: build/bench/desktop_bench. The desktop in this process with the real bridge beside it, and
// a viewer on the project's own session library over loopback:
// - BM_ControlPing: a "ping" request to its reply through a real session (the control channel,
//   the dispatcher, the request worker and the reply writer);
// - BM_Screenshot1080p: a "screenshot" request to its last payload chunk, with the bridge capturing
//   a 1920x1080 Xvfb screen, and BM_Scrot1080p: `scrot` writing the same screen to a PNG file.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/support.hpp"
#include "bridge/capture/linux/tests/process_support.hpp"
#include "client/desktop/tests/harness.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace testing = vornalith::client::testing;
using vornalith::Scope;

// Named: GCC 12 cannot copy a braced list's array into a coroutine's frame.
const std::vector<Scope> kView = {Scope::kView};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

using vornalith::bench::spawn;

int wait_for(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

// A 1920x1080 Xvfb on a display it picks itself, for the life of the object; DISPLAY points at it.
class Screen {
 public:
  Screen() { ::setenv("DISPLAY", xvfb_.display().c_str(), 1); }

 private:
  vornalith::capture::testing_support::Xvfb xvfb_{"1920x1080x24"};
};

// A viewer with a real session to the harness's desktop sends `op` once per iteration; each
// round trip, in `Unit`, is a sample. `check` names what is wrong with an answer (empty when
// nothing is), which ends the run.
template <class Unit, class Check>
std::vector<double> time_calls(benchmark::State& state, testing::Harness& h, std::string op,
                               Check check) {
  std::vector<double> samples;
  vornalith::rt::Runtime runtime(4);
  runtime.block_on([&]() -> asio::awaitable<bool> {
    co_await h.start();
    auto viewer = co_await h.viewer(kView, std::string("bench"));
    std::uint64_t id = 0;
    for (auto _ : state) {
      auto start = std::chrono::steady_clock::now();
      auto answered = co_await viewer->call(++id, op);
      samples.push_back(
          std::chrono::duration<double, Unit>(std::chrono::steady_clock::now() - start).count());
      if (const std::string fault = check(answered); !fault.empty()) {
        state.SkipWithError(fault.c_str());
        break;
      }
    }
    co_return true;
  }());
  return samples;
}

void BM_ControlPing(benchmark::State& state) {
  testing::Harness h;
  const auto micros = time_calls<std::micro>(
      state, h, R"("op":"ping")",
      [](const auto& answered) { return std::string(answered.reply.ok ? "" : "ping failed"); });
  state.counters["p50_us"] = percentile(micros, 0.50);
  state.counters["p99_us"] = percentile(micros, 0.99);
}
BENCHMARK(BM_ControlPing)->Iterations(5000)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_Screenshot1080p(benchmark::State& state) {
  Screen screen;
  testing::Harness h(testing::Harness::test_config(), false);
  std::size_t bytes = 0;
  const auto millis = time_calls<std::milli>(
      state, h, R"("op":"screenshot")", [&](const auto& answered) -> std::string {
        if (!answered.reply.ok || !answered.reply.capture ||
            answered.reply.capture->width != 1920) {
          return "no 1080p screenshot: " + answered.reply.error.value_or("");
        }
        bytes = answered.payload.size();
        return "";
      });
  state.counters["p50_ms"] = percentile(millis, 0.50);
  state.counters["p99_ms"] = percentile(millis, 0.99);
  state.counters["png_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Screenshot1080p)->Iterations(40)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Scrot1080p(benchmark::State& state) {
  Screen screen;
  std::string out = std::filesystem::temp_directory_path() / "desktop_bench_scrot.png";
  std::vector<double> millis;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    pid_t pid = spawn({"scrot", "--overwrite", out});
    if (pid < 0 || wait_for(pid) != 0) {
      state.SkipWithError("scrot failed");
      break;
    }
    millis.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
  }
  std::filesystem::remove(out);
  state.counters["p50_ms"] = percentile(millis, 0.50);
  state.counters["p99_ms"] = percentile(millis, 0.99);
}
BENCHMARK(BM_Scrot1080p)->Iterations(40)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
