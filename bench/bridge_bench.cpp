// Run: build/bench/bridge_bench. Starts build/bridge/vornalith-bridge --test-source itself.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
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

}  // namespace

BENCHMARK_MAIN();
