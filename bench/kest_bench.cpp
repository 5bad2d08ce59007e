// Run: build/bench/kest_bench (needs Xvfb, scrot and xdotool). The agent's command line against
// the real desktop service on a private Xvfb, side by side with the plain tools a script would
// otherwise run: a whole `kest --local local screenshot` process and one screenshot line of a
// running line mode against `scrot`, and one click line against `xdotool click --delay 0`.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/support.hpp"

namespace {

namespace fs = std::filesystem;

using vornalith::bench::spawn;

bool run(std::vector<std::string> words) {
  pid_t pid = spawn(std::move(words));
  if (pid < 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Xvfb and `vornalith --local` for the whole run; their ends with the process.
struct Desktop {
  fs::path dir;
  std::string config;
  pid_t xvfb = -1;
  pid_t service = -1;
  int service_stdin = -1;
  bool ready = false;

  Desktop() {
    char pattern[] = "/tmp/kest-bench-XXXXXX";
    dir = ::mkdtemp(pattern);
    config = (dir / "client.toml").string();
    int fds[2];
    if (::pipe(fds) != 0) return;
    xvfb = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1920x1080x24",
                  "-nolisten", "tcp"});
    ::close(fds[1]);
    char number[16] = {};
    ssize_t n = ::read(fds[0], number, sizeof number - 1);
    ::close(fds[0]);
    if (n <= 0) return;
    std::string display = ":" + std::string(number, static_cast<std::size_t>(n));
    while (!display.empty() && display.back() == '\n')
      display.pop_back();
    ::setenv("DISPLAY", display.c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    // Close-on-exec: a child must not hold the write end of its own standard input.
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    // The service starts the bridge found next to its own executable.
    fs::create_directories(dir / "bin");
    for (auto [from, name] : {std::pair<const char*, const char*>{VORNALITH_EXE, "vornalith"},
                              {VORNALITH_BRIDGE_EXE, "vornalith-bridge"}}) {
      std::error_code ec;
      fs::create_hard_link(from, dir / "bin" / name, ec);
      if (ec) fs::copy_file(from, dir / "bin" / name);
    }
    service = spawn({(dir / "bin" / "vornalith").string(), "--config", config, "--local"}, in[0]);
    ::close(in[0]);
    service_stdin = in[1];
    auto socket = dir / "client.sock";
    for (int i = 0; i < 200 && !ready; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ready = fs::exists(socket) && run({KEST_EXE, "--local=" + config, "ls"});
    }
  }
  ~Desktop() {
    if (service_stdin >= 0) ::close(service_stdin);
    for (pid_t pid : {service, xvfb}) {
      if (pid <= 0) continue;
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    fs::remove_all(dir);
  }
};

Desktop& desktop() {
  static Desktop d;
  return d;
}

// One `kest --local local` line mode kept running: a line in, one result line out.
struct LineMode {
  pid_t pid = -1;
  std::FILE* to = nullptr;
  std::FILE* from = nullptr;
  bool ended = false;

  explicit LineMode(const Desktop& d) {
    // Close-on-exec, so that the program sees the end of its input once `to` is closed.
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    pid = spawn({KEST_EXE, "--local=" + d.config, "local"}, in[0], out[1]);
    ::close(in[0]);
    ::close(out[1]);
    to = ::fdopen(in[1], "w");
    from = ::fdopen(out[0], "r");
    // The session is set up before the first line is answered; that is not the line's time.
    if (ask("status").empty()) ended = true;
  }
  ~LineMode() {
    if (to) std::fclose(to);
    if (from) std::fclose(from);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
  }
  // The result line of `line`; empty when the program ended.
  std::string ask(const std::string& line) {
    std::fputs((line + "\n").c_str(), to);
    std::fflush(to);
    char buffer[4096];
    if (!std::fgets(buffer, sizeof buffer, from)) return {};
    return buffer;
  }
};

bool ready(benchmark::State& state) {
  if (desktop().ready) return true;
  state.SkipWithError("no local vornalith on Xvfb");
  return false;
}

void BM_ScreenshotScrot(benchmark::State& state) {
  if (!ready(state)) return;
  std::string file = (desktop().dir / "scrot.png").string();
  for (auto _ : state) {
    if (!run({"scrot", "-o", file})) {
      state.SkipWithError("scrot failed");
      return;
    }
  }
}
BENCHMARK(BM_ScreenshotScrot)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ScreenshotKestProcess(benchmark::State& state) {
  if (!ready(state)) return;
  std::string file = (desktop().dir / "process.png").string();
  for (auto _ : state) {
    if (!run({KEST_EXE, "--local=" + desktop().config, "local", "screenshot", file})) {
      state.SkipWithError("kest failed");
      return;
    }
  }
}
BENCHMARK(BM_ScreenshotKestProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ScreenshotKestLine(benchmark::State& state) {
  if (!ready(state)) return;
  LineMode kest(desktop());
  if (kest.ended) {
    state.SkipWithError("kest line mode did not start");
    return;
  }
  std::string line = "screenshot " + (desktop().dir / "line.png").string();
  for (auto _ : state) {
    if (kest.ask(line).find("\"ok\":true") == std::string::npos) {
      state.SkipWithError("screenshot line failed");
      return;
    }
  }
}
BENCHMARK(BM_ScreenshotKestLine)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ClickXdotool(benchmark::State& state) {
  if (!ready(state)) return;
  for (auto _ : state) {
    if (!run({"xdotool", "click", "--delay", "0", "1"})) {
      state.SkipWithError("xdotool failed");
      return;
    }
  }
}
BENCHMARK(BM_ClickXdotool)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ClickKestLine(benchmark::State& state) {
  if (!ready(state)) return;
  LineMode kest(desktop());
  if (kest.ended) {
    state.SkipWithError("kest line mode did not start");
    return;
  }
  for (auto _ : state) {
    if (kest.ask("click 10 10").find("\"ok\":true") == std::string::npos) {
      state.SkipWithError("click line failed");
      return;
    }
  }
}
BENCHMARK(BM_ClickKestLine)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
