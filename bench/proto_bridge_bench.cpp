// Frames per second and bytes per second through a pipe between two threads, for the shapes of
// traffic on the bridge pipes: screenshots with a 4 MiB picture, written through the bridge's
// buffered writer, and small messages: input requests written unbuffered as the service does, and
// audio packets. Serialisation and parsing are part of every figure.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <span>
#include <thread>

#include <benchmark/benchmark.h>

#include "proto/bridge/event.hpp"
#include "proto/bridge/frame.hpp"
#include "proto/bridge/request.hpp"

namespace vornalith::bridge {
namespace {

constexpr std::size_t kScreenshotPayload = 4 * 1024 * 1024;

// Writes the same message over and over into a pipe whose other end a thread reads as messages of
// the same type, as the two programs do.
template <class M>
void through_pipe(benchmark::State& state, const M& message, std::span<const std::uint8_t> payload,
                  bool buffered) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) {
    state.SkipWithError("pipe2 failed");
    return;
  }
  std::thread reader([fd = p[0]] {
    FdSource in(fd);
    for (;;) {
      auto frame = read<M>(in);
      if (!frame || !*frame) break;
      benchmark::DoNotOptimize((*frame)->payload.data());
    }
  });
  FdSink pipe(p[1]);
  BufferedSink buffer(pipe);
  Sink& out = buffered ? static_cast<Sink&>(buffer) : pipe;
  for (auto _ : state) {
    if (!write(out, message, payload)) {
      state.SkipWithError("write failed");
      break;
    }
  }
  close(p[1]);
  reader.join();
  close(p[0]);
  const auto frame_size = static_cast<std::int64_t>(
      2 * kLengthField + json::to_string(message).size() + payload.size());
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * frame_size);
}

// The bridge's answer to a screenshot request: the event through its buffered writer, the PNG file
// as payload.
void BM_ScreenshotEvent(benchmark::State& state) {
  static const Bytes picture(kScreenshotPayload, 0x89);
  const Screen screen{1, 1920, 1080, 1920, 1080};
  const Event event =
      event::Screenshot{9, Capture{screen, 1920, 1080, {}, 9, 1700000000000, 1700000000016, 0}};
  through_pipe(state, event, picture, true);
}
BENCHMARK(BM_ScreenshotEvent)->UseRealTime();

// The service's input request for one pointer move: unbuffered, four writes, no payload.
void BM_InputRequest(benchmark::State& state) {
  const Request request = request::Input{13, 2, {input::Move{10, 20}}, std::nullopt};
  through_pipe(state, request, {}, false);
}
BENCHMARK(BM_InputRequest)->UseRealTime();

// A small event the other way: a media packet header with a typical audio packet of 160 bytes.
void BM_AudioPacketEvent(benchmark::State& state) {
  static const Bytes opus(160, 0x42);
  const Event event = event::Packet{3, 960, 1700000000000000, true};
  through_pipe(state, event, opus, true);
}
BENCHMARK(BM_AudioPacketEvent)->UseRealTime();

}  // namespace
}  // namespace vornalith::bridge

BENCHMARK_MAIN();
