// The structured log: records per second with redaction, redaction of long URL-laden text (which
// must stay linear in its length), and appends per second from four processes sharing one log.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "client-log/log_file.hpp"
#include "client-log/record.hpp"

namespace {

using namespace vornalith::client_log;
namespace fs = std::filesystem;

Value::Object realistic_fields() {
  return {{"attempt", 3},
          {"url", "wss://cloud.example.org/signal?token=abc123&session=s1"},
          {"peer", "desktop-7f3a"},
          {"error", object({{"message", "connection reset by peer (os error 104)"},
                            {"name", "NativeError"},
                            {"stack",
                             "NativeError: read frame\nCaused by: connection reset "
                             "by peer (os error 104)"}})}};
}

void BM_RecordRealisticLine(benchmark::State& state) {
  for (auto _ : state) {
    Record r =
        record::record(kError, "net", "Signaling disconnected.", "service peer/signaling.cpp:210",
                       realistic_fields(), "0.4.10+abcdef01", "0123456789abcdef0123456789abcdef");
    benchmark::DoNotOptimize(r.line.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordRealisticLine);

std::string url_laden_text(std::size_t bytes) {
  const std::string piece =
      "GET https://user:pw@api.example.org/v1/items?id=42&code=xyz#top from bob@example.com "
      "at /home/bob/src/a.rs Bearer eyJhbGciOi.eyJzdWIiOiIx.SflKxwRJSM password=hunter2 ok\n";
  std::string out;
  while (out.size() < bytes)
    out += piece;
  out.resize(bytes);
  return out;
}

void BM_RedactUrlText(benchmark::State& state) {
  const std::string text = url_laden_text(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::string out = record::redact(text, text.size());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_RedactUrlText)->RangeMultiplier(4)->Range(1 << 14, 1 << 20)->Complexity(benchmark::oN);

// Four processes each append kLinesPerWriter lines of about 300 bytes to one log, through the
// process mutex and the file lock, rotating as they go.
void BM_AppendFromFourProcesses(benchmark::State& state) {
  constexpr int kWriters = 4;
  constexpr int kLinesPerWriter = 2000;
  char tmpl[] = "/tmp/client-log-bench-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  const std::string line = record::record(kInfo, "net", "Candidate gathered.", "service x.cpp:1",
                                          {{"n", 1}, {"pad", std::string(120, 'p')}}, "0.4.10+a",
                                          "0123456789abcdef0123456789abcdef")
                               .line;
  for (auto _ : state) {
    pid_t pids[kWriters];
    for (auto& pid : pids) {
      pid = fork();
      if (pid == 0) {
        auto log = LogFile::open(dir / "desktop.jsonl");
        if (!log) _exit(1);
        for (int i = 0; i < kLinesPerWriter; ++i)
          log->append(line);
        _exit(0);
      }
    }
    for (pid_t pid : pids)
      waitpid(pid, nullptr, 0);
  }
  state.SetItemsProcessed(state.iterations() * kWriters * kLinesPerWriter);
  fs::remove_all(dir);
}
BENCHMARK(BM_AppendFromFourProcesses)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
