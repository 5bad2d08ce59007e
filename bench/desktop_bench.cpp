// Run: build/bench/desktop_bench. The desktop in this process with the real bridge beside it, and
// a viewer on the project's own session library over loopback:
// - BM_ControlPing: a "ping" request to its reply through a real session (the control channel,
//   the dispatcher, the request worker and the reply writer);
// - BM_Screenshot1080p: a "screenshot" request to its last payload chunk, with the bridge capturing
//   a 1920x1080 Xvfb screen, and BM_Scrot1080p: `scrot` writing the same screen to a PNG file.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "client/desktop/tests/harness.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace testing = vornalith::client::testing;
using vornalith::Scope;

// Named: GCC 12 cannot copy a braced list's array into a coroutine's frame.
const std::vector<Scope> kView = {Scope::kView};

// The display the screenshot benchmarks start their Xvfb on.
constexpr const char* kDisplay = ":107";

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

pid_t spawn(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv)
    args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  return pid;
}

int wait_for(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

// Xvfb at 1920x1080 on kDisplay for the life of the object; DISPLAY points at it.
class Screen {
 public:
  Screen() {
    pid_ = spawn({"Xvfb", kDisplay, "-screen", "0", "1920x1080x24", "-nolisten", "tcp"});
    std::string socket = std::string("/tmp/.X11-unix/X") + (kDisplay + 1);
    for (int i = 0; i < 200 && !std::filesystem::exists(socket); ++i)
      ::usleep(20'000);
    ::setenv("DISPLAY", kDisplay, 1);
  }
  ~Screen() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      wait_for(pid_);
    }
  }

 private:
  pid_t pid_ = -1;
};

template <class F>
void on_runtime(F body) {
  vornalith::rt::Runtime runtime(4);
  runtime.block_on([&]() -> asio::awaitable<bool> {
    co_await body();
    co_return true;
  }());
}

void BM_ControlPing(benchmark::State& state) {
  testing::Harness h;
  std::vector<double> micros;
  on_runtime([&]() -> asio::awaitable<void> {
    co_await h.start();
    auto viewer = co_await h.viewer(kView, std::string("bench"));
    std::uint64_t id = 0;
    for (auto _ : state) {
      auto start = std::chrono::steady_clock::now();
      auto answered = co_await viewer->call(++id, R"("op":"ping")");
      micros.push_back(
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
              .count());
      if (!answered.reply.ok) state.SkipWithError("ping failed");
    }
  });
  state.counters["p50_us"] = percentile(micros, 0.50);
  state.counters["p99_us"] = percentile(micros, 0.99);
}
BENCHMARK(BM_ControlPing)->Iterations(5000)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_Screenshot1080p(benchmark::State& state) {
  Screen screen;
  testing::Harness h(testing::Harness::test_config(), false);
  std::vector<double> millis;
  std::size_t bytes = 0;
  on_runtime([&]() -> asio::awaitable<void> {
    co_await h.start();
    auto viewer = co_await h.viewer(kView, std::string("bench"));
    std::uint64_t id = 0;
    for (auto _ : state) {
      auto start = std::chrono::steady_clock::now();
      auto answered = co_await viewer->call(++id, R"("op":"screenshot")");
      millis.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count());
      if (!answered.reply.ok || !answered.reply.capture || answered.reply.capture->width != 1920) {
        state.SkipWithError(("no 1080p screenshot: " + answered.reply.error.value_or("")).c_str());
        break;
      }
      bytes = answered.payload.size();
    }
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
