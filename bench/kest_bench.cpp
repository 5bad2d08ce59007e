// Run: build/bench/kest_bench (needs Xvfb, scrot, xdotool, OpenSSH's client and Debian's aiortc).
// The agent's command line against the real desktop service on a private Xvfb, side by side with
// the plain tools a script would otherwise run: a whole `kest --local local screenshot` process and
// one screenshot line of a running line mode against `scrot`, and one click line against `xdotool
// click --delay 0`. The start of the program alone (`kest --version` beside `scrot --version`), and
// a whole `kest --local local status` process, which sets up a session and asks one question on its
// control channel, against the desktop service and against an aiortc desktop behind the same local
// socket protocol. The whole-process figures are repeated runs of one process each, with their
// minimum, median and maximum. The REPL beside them: a trivial cell's round trip in `kest repl` and
// `kest mcp` (their median as the counter p50_us) beside a Node.js process evaluating lines, and a
// screenshot cell against the line mode's screenshot line. SSH through the session: `exec true` in
// a running line mode against a `status` line; `true` in a whole process by `kest ssh` and by
// OpenSSH through `kest tunnel`; 50 MB sent with `scp -O` through `kest tunnel` against the same
// bytes into `cat > /dev/null` over the same kind of session.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

// An aiortc desktop (kest/tests/aiortc_media_desktop.py) on a local socket of its own, for the
// whole run.
struct AiortcDesktop {
  fs::path dir;
  std::string config;
  pid_t pid = -1;
  bool ready = false;

  AiortcDesktop() {
    char pattern[] = "/tmp/kest-bench-aiortc-XXXXXX";
    dir = ::mkdtemp(pattern);
    config = (dir / "client.toml").string();
    auto socket = dir / "client.sock";
    pid = spawn({"/usr/bin/python3", AIORTC_DESKTOP_SCRIPT, "--socket", socket.string()});
    for (int i = 0; i < 200 && pid > 0 && !ready; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ready = fs::exists(socket) && run({KEST_EXE, "--local=" + config, "ls"});
    }
  }
  ~AiortcDesktop() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    fs::remove_all(dir);
  }
};

AiortcDesktop& aiortc_desktop() {
  static AiortcDesktop d;
  return d;
}

// One process a repetition, reported as the minimum, median and maximum of the repetitions.
constexpr int kProcessRuns = 15;

void per_process(benchmark::internal::Benchmark* b) {
  b->Iterations(1)
      ->Repetitions(kProcessRuns)
      ->ReportAggregatesOnly(true)
      ->ComputeStatistics(
          "min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); })
      ->ComputeStatistics(
          "max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); })
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
}

void BM_VersionKest(benchmark::State& state) {
  for (auto _ : state) {
    if (!run({KEST_EXE, "--version"})) {
      state.SkipWithError("kest --version failed");
      return;
    }
  }
}
BENCHMARK(BM_VersionKest)->Apply(per_process);

void BM_VersionScrot(benchmark::State& state) {
  for (auto _ : state) {
    if (!run({"scrot", "--version"})) {
      state.SkipWithError("scrot --version failed");
      return;
    }
  }
}
BENCHMARK(BM_VersionScrot)->Apply(per_process);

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

// The same pair one process a repetition, for the spread of single calls.
void BM_ScreenshotScrotOnce(benchmark::State& state) {
  BM_ScreenshotScrot(state);
}
BENCHMARK(BM_ScreenshotScrotOnce)->Apply(per_process);

void BM_ScreenshotKestProcessOnce(benchmark::State& state) {
  BM_ScreenshotKestProcess(state);
}
BENCHMARK(BM_ScreenshotKestProcessOnce)->Apply(per_process);

// A session set up and one answer on its control channel, in a whole process.
void BM_StatusKestProcess(benchmark::State& state, bool aiortc) {
  if (aiortc ? !aiortc_desktop().ready : !ready(state)) {
    if (aiortc) state.SkipWithError("no aiortc desktop");
    return;
  }
  const std::string& config = aiortc ? aiortc_desktop().config : desktop().config;
  for (auto _ : state) {
    if (!run({KEST_EXE, "--local=" + config, "local", "status"})) {
      state.SkipWithError("kest status failed");
      return;
    }
  }
}
BENCHMARK_CAPTURE(BM_StatusKestProcess, ours, false)->Apply(per_process);
BENCHMARK_CAPTURE(BM_StatusKestProcess, aiortc, true)->Apply(per_process);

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

// A `kest repl` or `kest mcp` kept running: a line in, one result line out (of any length).
struct ReplProcess {
  pid_t pid = -1;
  std::FILE* to = nullptr;
  std::FILE* from = nullptr;
  char* line = nullptr;
  std::size_t capacity = 0;

  ReplProcess() = default;
  ReplProcess(const Desktop& d, const char* mode) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    pid = spawn({KEST_EXE, "--local=" + d.config, mode}, in[0], out[1]);
    ::close(in[0]);
    ::close(out[1]);
    to = ::fdopen(in[1], "w");
    from = ::fdopen(out[0], "r");
  }
  ~ReplProcess() {
    if (to) std::fclose(to);
    if (from) std::fclose(from);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
    std::free(line);
  }
  std::string ask(const std::string& text) {
    std::fputs((text + "\n").c_str(), to);
    std::fflush(to);
    ssize_t n = ::getline(&line, &capacity, from);
    if (n <= 0) return {};
    return std::string(line, static_cast<std::size_t>(n));
  }
};

// Runs `ask` once per iteration, timing each, and reports their median.
template <class Ask>
void round_trips(benchmark::State& state, Ask ask) {
  std::vector<double> micros;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    if (!ask()) {
      state.SkipWithError("the cell failed");
      return;
    }
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
  }
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
}

void BM_ReplTrivialCellLine(benchmark::State& state) {
  ReplProcess repl(desktop(), "repl");
  // The first cell makes the REPL; that is not a cell's time.
  repl.ask("1");
  round_trips(state, [&] { return repl.ask("1 + 1").find("\"Done.\"") != std::string::npos; });
}
BENCHMARK(BM_ReplTrivialCellLine)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ReplTrivialCellMcp(benchmark::State& state) {
  ReplProcess repl(desktop(), "mcp");
  const std::string call =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"vornalith_repl",)"
      R"("arguments":{"code":"1 + 1"}}})";
  repl.ask(call);
  round_trips(state, [&] { return repl.ask(call).find("\"Done.\"") != std::string::npos; });
}
BENCHMARK(BM_ReplTrivialCellMcp)->Unit(benchmark::kMicrosecond)->UseRealTime();

// What a script would run instead of the REPL: a Node.js process that evaluates each line it reads
// (awaiting its value) and writes a result line of the same shape.
void BM_TrivialCellNode(benchmark::State& state) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
  ReplProcess node;
  node.pid =
      spawn({"node", "-e",
             "const lines = require('readline').createInterface({input: process.stdin});"
             "lines.on('line', async (line) => {"
             "  let value, failed = false;"
             "  try { value = await (0, eval)(line); } catch (e) { value = e; failed = true; }"
             "  process.stdout.write(JSON.stringify({content: [{type: 'text', text: "
             "String(value)}], isError: failed}) + '\\n');"
             "});"},
            in[0], out[1]);
  ::close(in[0]);
  ::close(out[1]);
  node.to = ::fdopen(in[1], "w");
  node.from = ::fdopen(out[0], "r");
  if (node.pid < 0 || node.ask("1").empty()) {
    state.SkipWithError("node did not start");
    return;
  }
  round_trips(state, [&] { return node.ask("1 + 1").find("\"text\":\"2\"") != std::string::npos; });
}
BENCHMARK(BM_TrivialCellNode)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ScreenshotReplCell(benchmark::State& state) {
  if (!ready(state)) return;
  ReplProcess repl(desktop(), "repl");
  if (repl.ask("globalThis.mac = await vl.getMachine('local')").find("\"isError\":false") ==
      std::string::npos) {
    state.SkipWithError("the REPL did not bind the desktop");
    return;
  }
  for (auto _ : state) {
    if (repl.ask("await mac.screenshot()").find("\"image/png\"") == std::string::npos) {
      state.SkipWithError("screenshot cell failed");
      return;
    }
  }
}
BENCHMARK(BM_ScreenshotReplCell)->Unit(benchmark::kMillisecond)->UseRealTime();

// SSH through the session. kest's host-key record and OpenSSH's known hosts go to the run's
// folder, not the user's.
bool ssh_ready(benchmark::State& state) {
  if (!ready(state)) return false;
  ::setenv("XDG_CONFIG_HOME", (desktop().dir / "config").c_str(), 1);
  return true;
}

std::vector<std::string> openssh(const std::string& program) {
  return {program,
          "-F",
          "/dev/null",
          "-o",
          "BatchMode=yes",
          "-o",
          "StrictHostKeyChecking=accept-new",
          "-o",
          "UserKnownHostsFile=" + (desktop().dir / "known_hosts").string(),
          "-o",
          std::string("ProxyCommand=") + KEST_EXE + " --local=" + desktop().config + " tunnel %h"};
}

// A line's round trip in a running line mode: `status` (one control request) against `exec true`
// (an SSH channel, handshake and sign-in, the command's start and its end).
void BM_KestLine(benchmark::State& state, const char* line, const char* answer) {
  if (!ssh_ready(state)) return;
  LineMode kest(desktop());
  if (kest.ended) {
    state.SkipWithError("kest line mode did not start");
    return;
  }
  for (auto _ : state) {
    if (kest.ask(line).find(answer) == std::string::npos) {
      state.SkipWithError("the line failed");
      return;
    }
  }
}
BENCHMARK_CAPTURE(BM_KestLine, status, "status", "\"ok\":true")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_KestLine, exec_true, "exec true", "\"code\":0")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// `true` on the desktop in a whole process: kest's own client against OpenSSH's through
// `kest tunnel` (each a session, an SSH handshake and the command).
void BM_TrueProcess(benchmark::State& state, bool kest) {
  if (!ssh_ready(state)) return;
  std::vector<std::string> words = {KEST_EXE, "--local=" + desktop().config, "ssh", "local",
                                    "true"};
  if (!kest) {
    words = openssh("ssh");
    words.insert(words.end(), {"local", "true"});
  }
  for (auto _ : state) {
    if (!run(words)) {
      state.SkipWithError("true failed");
      return;
    }
  }
}
BENCHMARK_CAPTURE(BM_TrueProcess, kest_ssh, true)->Apply(per_process);
BENCHMARK_CAPTURE(BM_TrueProcess, openssh_tunnel, false)->Apply(per_process);

constexpr std::size_t kCopyMegabytes = 50;

// The file the copies send, made once.
std::string copy_source() {
  static const std::string path = [] {
    std::string file = (desktop().dir / "copy.bin").string();
    std::FILE* out = std::fopen(file.c_str(), "wb");
    std::vector<char> block(1 << 20);
    unsigned seed = 1;
    for (std::size_t i = 0; i < kCopyMegabytes && out; ++i) {
      for (auto& c : block)
        c = static_cast<char>((seed = seed * 1103515245 + 12345) >> 16);
      std::fwrite(block.data(), 1, block.size(), out);
    }
    if (out) std::fclose(out);
    return file;
  }();
  return path;
}

// 50 MB to the desktop through `kest tunnel`: `scp -O`, and the same bytes as the standard input
// of `cat > /dev/null` (the session's SSH byte stream without scp's file handling).
void BM_CopyUp(benchmark::State& state, bool scp) {
  if (!ssh_ready(state)) return;
  std::string source = copy_source();
  std::vector<std::string> words = openssh(scp ? "scp" : "ssh");
  if (scp) {
    words.insert(words.end(), {"-O", "-q", source, "local:" + (desktop().dir / "copied").string()});
  } else {
    words.insert(words.end(), {"local", "cat > /dev/null"});
  }
  for (auto _ : state) {
    int in = scp ? -1 : ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    pid_t pid = spawn(words, in);
    if (in >= 0) ::close(in);
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
      state.SkipWithError("the copy failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kCopyMegabytes << 20));
}
BENCHMARK_CAPTURE(BM_CopyUp, scp, true)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_CopyUp, cat, false)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
