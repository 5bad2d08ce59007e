// Run: build/bench/input_bench (needs Xvfb and xdotool). Clicks through our X11 injector beside
// xdotool started once per click, as a script driving the desktop would, and typing speed.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "bridge/input/injector.hpp"
#include "bridge/input/tests/desktop_support.hpp"

namespace {

namespace input = vornalith::bridge::input;

input::testing::Xvfb& desktop() {
  static std::unique_ptr<input::testing::Xvfb> x = [] {
    unsetenv("WAYLAND_DISPLAY");
    return std::make_unique<input::testing::Xvfb>("1920x1080x24");
  }();
  return *x;
}

struct Injector {
  input::Platform platform;
  input::Backend backend = input::injector(platform);
};

Injector& injector() {
  desktop();
  static Injector i;
  return i;
}

void BM_ClickInjector(benchmark::State& state) {
  Injector& i = injector();
  if (!std::holds_alternative<std::unique_ptr<input::X11Input>>(i.backend)) {
    state.SkipWithError("no X11 injector");
    return;
  }
  for (auto _ : state) {
    for (bool down : {true, false}) {
      if (input::inject(i.backend, i.platform,
                        vornalith::input::Button{vornalith::Button::kLeft, down})) {
        state.SkipWithError("click failed");
        return;
      }
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ClickInjector)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ClickXdotool(benchmark::State& state) {
  desktop();
  char* argv[] = {const_cast<char*>("xdotool"), const_cast<char*>("click"),
                  const_cast<char*>("--delay"), const_cast<char*>("0"),
                  const_cast<char*>("1"),       nullptr};
  for (auto _ : state) {
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("xdotool did not start");
      return;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("xdotool failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ClickXdotool)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Characters per second of one text event: plain ASCII (keys of the keymap, Shift for capitals),
// and text whose characters need spare keycodes bound first.
void BM_Type(benchmark::State& state, std::string text, std::size_t characters) {
  Injector& i = injector();
  for (auto _ : state) {
    if (input::inject(i.backend, i.platform, vornalith::input::Text{text})) {
      state.SkipWithError("typing failed");
      return;
    }
  }
  state.counters["chars/s"] = benchmark::Counter(
      static_cast<double>(characters * state.iterations()), benchmark::Counter::kIsRate);
}

std::string repeat(const std::string& piece, int times) {
  std::string out;
  for (int n = 0; n < times; ++n)
    out += piece;
  return out;
}

BENCHMARK_CAPTURE(BM_Type, ascii, repeat("The quick brown fox jumps over the lazy dog. ", 20),
                  45 * 20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Type, accented_and_cjk,
                  repeat("d\xc3\xa9j\xc3\xa0 vu \xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e ", 50),
                  13 * 50)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
