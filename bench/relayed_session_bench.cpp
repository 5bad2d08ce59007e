// Data-channel throughput between two relay-only sessions in one process whose only path is a
// TURN allocation each on Debian's coturn, started here on loopback: one stream of kTotal bytes
// through a ChannelStream, the sessions' TURN connections on UDP (argument 0) or TCP (argument 1);
// argument 2 is the same transfer between host candidates, for comparison. MB/s counts stream
// bytes; the time runs from the first write until the last byte was read. cpu_ms/MB is this
// process's CPU time (every thread) per MB, coturn_cpu_ms/MB the relay's.
#include <benchmark/benchmark.h>

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/support.hpp"
#include "peer/tests/coturn_support.hpp"
#include "peer/tests/session_pair.hpp"
#include "rt/runtime.hpp"
#include "rt/select.hpp"
#include "rt/task_set.hpp"

namespace vornalith::peer {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr std::size_t kTotal = 32 * 1024 * 1024;
constexpr auto kRoundLimit = 300s;
constexpr std::size_t kRuntimeThreads = 4;

// How the two sessions reach each other.
enum class Path { kUdp, kTcp, kDirect };

turn::testing::CoturnServer& coturn() {
  static turn::testing::CoturnServer* server = [] {
    auto* s = new turn::testing::CoturnServer();
    auto failure = s->start("turn-relay-bench");
    if (!failure.empty()) {
      std::fprintf(stderr, "%s\n", failure.c_str());
      std::exit(1);
    }
    std::atexit([] { coturn().stop(); });
    return s;
  }();
  return *server;
}

IceServer turn_server(bool tcp) {
  auto [username, credential] = coturn().credentials();
  IceServer server;
  server.urls = {"turn:127.0.0.1:" + std::to_string(coturn().port()) +
                 (tcp ? "?transport=tcp" : "")};
  server.username = username;
  server.credential = credential;
  return server;
}

// Connects two relay-only sessions and moves kTotal bytes from one to the other; the seconds the
// transfer took.
asio::awaitable<double> round(Path path) {
  auto executor = co_await asio::this_coro::executor;
  // Named, not braced inside the co_await expression: GCC 12 destroys such temporaries twice.
  std::vector<std::string> labels = {"bulk"};
  std::vector<std::string> message_labels;
  std::vector<IceServer> servers;
  if (path != Path::kDirect) servers.push_back(turn_server(path == Path::kTcp));
  auto p = co_await testing::connect(labels, message_labels, servers, path != Path::kDirect);
  auto a_open = co_await p.a.open("bulk");
  auto b_open = co_await p.b.open("bulk");
  ChannelStream sender(*p.a.session, a_open.id, std::move(*a_open.received));
  ChannelStream receiver(*p.b.session, b_open.id, std::move(*b_open.received));
  auto start = std::chrono::steady_clock::now();
  auto reading = rt::spawn_task(executor, testing::receive_pattern(receiver, kTotal));
  auto sent = co_await testing::send_pattern(sender, kTotal);
  auto received = co_await reading.join();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (received.first != kTotal || received.second != sent) {
    throw std::runtime_error("the stream arrived damaged");
  }
  p.a.session->close();
  p.b.session->close();
  (void)co_await p.a.ended->recv();
  (void)co_await p.b.ended->recv();
  co_return seconds;
}

void BM_RelayedStream(benchmark::State& state) {
  const auto path = static_cast<Path>(state.range(0));
  state.SetLabel(path == Path::kUdp ? "udp" : path == Path::kTcp ? "tcp" : "direct");
  coturn();
  double seconds = 0, cpu = 0, relay_cpu = 0;
  for (auto _ : state) {
    rt::Runtime runtime(kRuntimeThreads);
    bench::ProcessCpu own;
    const double relay_before = bench::process_cpu_seconds(coturn().pid());
    double elapsed = runtime.block_on(rt::with_timeout(round(path), kRoundLimit));
    cpu += own.seconds();
    relay_cpu += bench::process_cpu_seconds(coturn().pid()) - relay_before;
    state.SetIterationTime(elapsed);
    seconds += elapsed;
  }
  const double megabytes =
      static_cast<double>(kTotal) * static_cast<double>(state.iterations()) / 1e6;
  state.counters["MB/s"] = megabytes / seconds;
  state.counters["cpu_ms/MB"] = cpu * 1e3 / megabytes;
  state.counters["coturn_cpu_ms/MB"] = relay_cpu * 1e3 / megabytes;
}
BENCHMARK(BM_RelayedStream)
    ->Arg(static_cast<int>(Path::kUdp))
    ->Arg(static_cast<int>(Path::kTcp))
    ->Arg(static_cast<int>(Path::kDirect))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
}  // namespace vornalith::peer

BENCHMARK_MAIN();
