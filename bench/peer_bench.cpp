// Two sessions in one process, each on its own loopback UDP sockets and driven by its own drive
// task on one runtime, signalled directly (peer/tests/session_pair.hpp).
//
// StreamThroughput: MB/s of payload through a ChannelStream, written in pieces of the first
// argument's size, on a runtime of the second argument's worker threads.
// ControlRoundTrip: a small text message written on one channel, echoed by the peer's owner on the
// same channel and read back, while another channel of the same session is kept saturated with
// bulk writes; p50 and p99 of the round trip in milliseconds, and the bulk MB/s meanwhile.
//
// Both report the process's CPU time (every thread) per MB of payload, and the datagrams the kernel
// dropped for full receive buffers (system-wide, so other loopback traffic counts too).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <sstream>

#include "bench/support.hpp"
#include "peer/tests/session_pair.hpp"
#include "rt/task_set.hpp"

namespace vornalith::peer {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Bytes moved per benchmark iteration of StreamThroughput.
constexpr std::size_t kBytesPerIteration = 64 * 1024 * 1024;
// Control messages timed by ControlRoundTrip.
constexpr int kRoundTrips = 300;
// Pieces the bulk writer of ControlRoundTrip writes (the stream's largest message).
constexpr std::size_t kBulkWrite = kMaxMessageSize;
// Worker threads of ControlRoundTrip's runtime.
constexpr std::size_t kRoundTripThreads = 4;
// Bounds a setup or a transfer that never finishes.
constexpr auto kStepLimit = 120s;
// An engine host keeps its heap rather than giving every large message fresh pages (see
// rtc_bench.cpp).
constexpr int kTrimThreshold = 256 * 1024 * 1024;
constexpr int kMmapThreshold = 4 * 1024 * 1024;

std::vector<std::string> names(std::string a) {
  return {std::move(a)};
}
std::vector<std::string> names(std::string a, std::string b) {
  return {std::move(a), std::move(b)};
}

// Drops so far.
struct Losses {
  double rcvbuf_drops = 0;

  static Losses now() {
    Losses out;
    std::ifstream snmp("/proc/net/snmp");
    std::string header, values;
    while (std::getline(snmp, header) && std::getline(snmp, values)) {
      if (!header.starts_with("Udp:")) continue;
      std::istringstream names(header), numbers(values);
      std::string name, number;
      while (names >> name && numbers >> number)
        if (name == "RcvbufErrors") out.rcvbuf_drops = std::stod(number);
    }
    return out;
  }

  void report(benchmark::State& state, const Losses& before) const {
    state.counters["rcvbuf_drops"] = rcvbuf_drops - before.rcvbuf_drops;
  }
};

template <class T>
T run_limited(rt::Runtime& runtime, asio::awaitable<T> step) {
  return runtime.block_on(rt::with_timeout(std::move(step), kStepLimit));
}

// A connected pair and one stream each way of its first channel: a writes, b reads.
struct Link {
  testing::Pair pair;
  std::optional<ChannelStream> sender;
  std::optional<ChannelStream> receiver;
  // The second channel's id on each side, when there is one (its data arrives as messages).
  rtc::ChannelId a_control = 0;
  rtc::ChannelId b_control = 0;
  // Tells the bulk writer of ControlRoundTrip to stop.
  std::atomic<bool> stop = false;
};

asio::awaitable<std::shared_ptr<Link>> open_link(bool with_control) {
  auto link = std::make_shared<Link>();
  auto labels = with_control ? names("bulk", "control") : names("bulk");
  auto message_labels = with_control ? names("control") : std::vector<std::string>();
  link->pair = co_await testing::connect(std::move(labels), std::move(message_labels));
  auto a = co_await link->pair.a.open("bulk");
  auto b = co_await link->pair.b.open("bulk");
  link->sender.emplace(*link->pair.a.session, a.id, std::move(*a.received));
  link->receiver.emplace(*link->pair.b.session, b.id, std::move(*b.received));
  if (with_control) {
    auto a_control = co_await link->pair.a.open("control");
    auto b_control = co_await link->pair.b.open("control");
    link->a_control = a_control.id;
    link->b_control = b_control.id;
  }
  co_return link;
}

// Ends both sessions; the streams' reads then end too.
asio::awaitable<bool> close_link(std::shared_ptr<Link> link) {
  link->pair.a.session->close();
  link->pair.b.session->close();
  co_await link->pair.a.ended->recv();
  co_await link->pair.b.ended->recv();
  co_return true;
}

asio::awaitable<std::size_t> read_bytes(ChannelStream& stream, std::size_t total) {
  std::vector<std::uint8_t> buffer(64 * 1024);
  std::size_t got = 0;
  while (got < total) {
    std::size_t n = co_await stream.read(buffer);
    if (n == 0) break;
    got += n;
  }
  co_return got;
}

asio::awaitable<bool> write_bytes(ChannelStream& stream, std::size_t total,
                                  std::size_t piece_size) {
  std::vector<std::uint8_t> piece(piece_size, 0x5a);
  std::size_t sent = 0;
  while (sent < total) {
    std::size_t n = std::min(piece.size(), total - sent);
    auto written = co_await stream.write(std::span(piece.data(), n));
    if (!written.ok()) co_return false;
    sent += written.value();
  }
  co_return true;
}

// Seconds to move `total` bytes from a to b.
asio::awaitable<double> transfer(std::shared_ptr<Link> link, std::size_t total,
                                 std::size_t piece_size) {
  auto executor = co_await asio::this_coro::executor;
  auto start = Clock::now();
  auto reading = rt::spawn_task(executor, read_bytes(*link->receiver, total));
  bool written = co_await write_bytes(*link->sender, total, piece_size);
  std::size_t got = co_await reading.join();
  if (!written || got != total) throw std::runtime_error("the transfer broke off");
  co_return std::chrono::duration<double>(Clock::now() - start).count();
}

void StreamThroughput(benchmark::State& state) {
  const auto piece_size = static_cast<std::size_t>(state.range(0));
  const auto threads = static_cast<std::size_t>(state.range(1));
  rt::Runtime runtime(threads);
  auto link = run_limited(runtime, open_link(false));
  auto before = Losses::now();
  double seconds = 0;
  std::size_t moved = 0;
  bench::ProcessCpu cpu;
  for (auto _ : state) {
    double elapsed = run_limited(runtime, transfer(link, kBytesPerIteration, piece_size));
    state.SetIterationTime(elapsed);
    seconds += elapsed;
    moved += kBytesPerIteration;
  }
  Losses::now().report(state, before);
  state.SetBytesProcessed(static_cast<std::int64_t>(moved));
  state.counters["MB/s"] = static_cast<double>(moved) / seconds / 1e6;
  state.counters["cpu_ms/MB"] = cpu.seconds() * 1e3 / (static_cast<double>(moved) / 1e6);
  run_limited(runtime, close_link(link));
}

// Keeps writing until told to stop; the bytes written.
asio::awaitable<std::size_t> saturate(std::shared_ptr<Link> link) {
  std::vector<std::uint8_t> piece(kBulkWrite, 0x5a);
  std::size_t sent = 0;
  while (!link->stop.load()) {
    auto written = co_await link->sender->write(piece);
    if (!written.ok()) break;
    sent += written.value();
  }
  co_return sent;
}

// The peer's owner sees control data as messages; send each one back.
asio::awaitable<void> echo(std::shared_ptr<Link> link) {
  while (auto message = co_await link->pair.b.messages->recv()) {
    auto outcome =
        co_await link->pair.b.session->write(link->b_control, std::move(message->bytes), false);
    if (outcome) co_return;
  }
}

// Seconds from writing a control message to reading its echo.
asio::awaitable<double> round_trip(std::shared_ptr<Link> link, int n) {
  std::string text = "control " + std::to_string(n);
  std::vector<std::uint8_t> bytes(text.begin(), text.end());
  auto start = Clock::now();
  auto outcome = co_await link->pair.a.session->write(link->a_control, std::move(bytes), false);
  if (outcome) throw std::runtime_error("control write: " + outcome->text);
  auto back = co_await link->pair.a.messages->recv();
  if (!back || std::string(back->bytes.begin(), back->bytes.end()) != text)
    throw std::runtime_error("the control echo went wrong");
  co_return std::chrono::duration<double>(Clock::now() - start).count();
}

double percentile(std::vector<double> samples, double p) {
  std::sort(samples.begin(), samples.end());
  auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(samples.size())));
  return samples[std::clamp<std::size_t>(rank, 1, samples.size()) - 1];
}

void ControlRoundTrip(benchmark::State& state) {
  rt::Runtime runtime(kRoundTripThreads);
  auto link = run_limited(runtime, open_link(true));
  auto executor = runtime.executor();
  auto echoing = rt::spawn_task(executor, echo(link));
  auto draining = rt::spawn_task(executor, read_bytes(*link->receiver, SIZE_MAX));
  auto bulk = rt::spawn_task(executor, saturate(link));
  auto before = Losses::now();
  auto start = Clock::now();
  bench::ProcessCpu cpu;
  std::vector<double> samples;
  int n = 0;
  for (auto _ : state) {
    double elapsed = run_limited(runtime, round_trip(link, n++));
    state.SetIterationTime(elapsed);
    samples.push_back(elapsed);
  }
  link->stop = true;
  auto finish_bulk = [&]() -> asio::awaitable<std::size_t> { co_return co_await bulk.join(); };
  std::size_t bulk_bytes = run_limited(runtime, finish_bulk());
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  Losses::now().report(state, before);
  state.counters["p50_ms"] = percentile(samples, 0.50) * 1e3;
  state.counters["p99_ms"] = percentile(samples, 0.99) * 1e3;
  state.counters["bulk_MB/s"] = static_cast<double>(bulk_bytes) / seconds / 1e6;
  state.counters["cpu_ms/MB"] = cpu.seconds() * 1e3 / (static_cast<double>(bulk_bytes) / 1e6);
  run_limited(runtime, close_link(link));
  auto finish = [&]() -> asio::awaitable<bool> {
    co_await echoing.join();
    co_await draining.join();
    co_return true;
  };
  run_limited(runtime, finish());
}

BENCHMARK(bench::guarded<StreamThroughput>)
    ->Name("StreamThroughput")
    ->ArgsProduct({{16 * 1024, 64 * 1024, 256 * 1024}, {1, 4}})
    ->ArgNames({"write", "threads"})
    ->Iterations(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(bench::guarded<ControlRoundTrip>)
    ->Name("ControlRoundTrip")
    ->Iterations(kRoundTrips)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vornalith::peer

int main(int argc, char** argv) {
  mallopt(M_TRIM_THRESHOLD, vornalith::peer::kTrimThreshold);
  mallopt(M_MMAP_THRESHOLD, vornalith::peer::kMmapThreshold);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
