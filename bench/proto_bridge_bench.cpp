// Frames per second and bytes per second through a pipe between two threads, for the two shapes of
// traffic on the bridge pipes: screenshots with a 4 MiB picture, written through the bridge's
// buffered writer, and small input requests, written unbuffered as the service does.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <span>
#include <string_view>
#include <thread>

#include <benchmark/benchmark.h>

#include "proto/bridge/frame.hpp"

namespace vornalith::bridge {
namespace {

constexpr std::size_t kScreenshotPayload = 4 * 1024 * 1024;

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Writes the same frame over and over into a pipe whose other end a thread reads frame by frame.
void through_pipe(benchmark::State& state, std::string_view json,
                  std::span<const std::uint8_t> payload, bool buffered) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) {
    state.SkipWithError("pipe2 failed");
    return;
  }
  std::thread reader([fd = p[0]] {
    FdSource in(fd);
    for (;;) {
      auto frame = read_raw(in);
      if (!frame || !*frame) break;
      benchmark::DoNotOptimize((*frame)->payload.data());
    }
  });
  FdSink pipe(p[1]);
  BufferedSink buffer(pipe);
  Sink& out = buffered ? static_cast<Sink&>(buffer) : pipe;
  for (auto _ : state) {
    if (!write_raw(out, as_bytes(json), payload)) {
      state.SkipWithError("write failed");
      break;
    }
  }
  close(p[1]);
  reader.join();
  close(p[0]);
  const auto frame_size =
      static_cast<std::int64_t>(2 * kLengthField + json.size() + payload.size());
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * frame_size);
}

void BM_ScreenshotFrame(benchmark::State& state) {
  static const Bytes picture(kScreenshotPayload, 0x89);
  through_pipe(state,
               R"({"type":"screenshot","id":9,"capture":{"screen":{"id":1,"width":1920,)"
               R"("height":1080,"pixel_width":1920,"pixel_height":1080},"width":1920,)"
               R"("height":1080,"frame":9,"started_at":1700000000000,)"
               R"("completed_at":1700000000016,"after":0}})",
               picture, true);
}
BENCHMARK(BM_ScreenshotFrame)->UseRealTime();

void BM_InputRequestFrame(benchmark::State& state) {
  through_pipe(state,
               R"({"type":"input","id":13,"owner":2,"events":[{"type":"move","x":10,"y":20}],)"
               R"("screen":null})",
               {}, false);
}
BENCHMARK(BM_InputRequestFrame)->UseRealTime();

}  // namespace
}  // namespace vornalith::bridge

BENCHMARK_MAIN();
