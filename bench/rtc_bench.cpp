// Two engines joined by a lossless simulated network in virtual time, so the figures are the CPU
// cost of the whole stack (SCTP, DTLS, ICE demultiplexing) on one core: MB/s of data-channel
// payload and CPU time per datagram moved (both directions, SACKs included).
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <chrono>

#include "rtc/engine.hpp"
#include "rtc/tests/sim_network.hpp"

namespace {

using namespace vornalith::rtc;
using namespace std::chrono_literals;

constexpr size_t kBytesPerIteration = 32 * 1024 * 1024;
// glibc's defaults give every large received message fresh pages (the heap top is trimmed and
// grown again per message), so page faults dominate; the second argument runs with the heap kept,
// as a program would tune it, to show the stack's own cost.
constexpr int kDefaultTrimThreshold = 128 * 1024;
constexpr int kDefaultMmapThreshold = 128 * 1024;
constexpr int kKeptTrimThreshold = 256 * 1024 * 1024;
constexpr int kKeptMmapThreshold = 4 * 1024 * 1024;

void BM_ChannelThroughput(benchmark::State& state) {
  const size_t message_size = static_cast<size_t>(state.range(0));
  const bool keep_heap = state.range(1) != 0;
  mallopt(M_TRIM_THRESHOLD, keep_heap ? kKeptTrimThreshold : kDefaultTrimThreshold);
  mallopt(M_MMAP_THRESHOLD, keep_heap ? kKeptMmapThreshold : kDefaultMmapThreshold);
  Engine a, b;
  testing::SimNetwork net;
  net.conditions.delay = 1ms;
  auto& pa = net.add(a, Endpoint::v4(0x0a000001, 1000));
  auto& pb = net.add(b, Endpoint::v4(0x0a000002, 2000));
  ChannelId id = a.create_channel("bench");
  testing::SimNetwork::negotiate(a, b);
  bool open = net.run(
      [&] {
        return !pa.events.empty() && !pb.events.empty() &&
               std::holds_alternative<ChannelOpen>(pa.events.back());
      },
      30s);
  if (!open) {
    state.SkipWithError("channel did not open");
    return;
  }
  size_t received = 0;
  pb.on_event = [&](Event& e) {
    if (auto* data = std::get_if<ChannelData>(&e)) received += data->bytes.size();
  };
  Bytes message(message_size, 0x5a);
  size_t written = 0;
  size_t target = 0;
  net.on_turn = [&] {
    while (written < target) {
      if (a.channel(id)->write(message, true).status != WriteStatus::kWritten) break;
      written += message_size;
    }
  };
  uint64_t delivered_before = net.delivered;
  for (auto _ : state) {
    target += kBytesPerIteration;
    if (!net.run([&] { return received >= target; }, 1h)) {
      state.SkipWithError("transfer stalled");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(received));
  state.counters["datagrams"] =
      benchmark::Counter(static_cast<double>(net.delivered - delivered_before));
  state.counters["cpu_per_datagram"] =
      benchmark::Counter(static_cast<double>(net.delivered - delivered_before),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ChannelThroughput)
    ->ArgsProduct({{1024, 16 * 1024, 64 * 1024, 256 * 1024}, {0, 1}})
    ->ArgNames({"message", "kept_heap"})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
