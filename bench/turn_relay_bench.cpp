// Datagrams relayed by the TURN client (peer/turn_relay.hpp) through Debian's coturn on loopback,
// echoed back by turnutils_peer; both are started here.
//
// TurnRelay/rate:0: throughput. kDatagrams go out as fast as a window of kInFlight unanswered
// datagrams allows; datagrams/s counts the echoes, both ways, from the first send to the last echo.
// TurnRelay/rate:R: the same datagrams paced at R a second, bursts once a millisecond.
// Uclient/rate:R: coturn's own test client sending as many datagrams at the same rate (kClients
// clients, one datagram each every millisecond or more).
// cpu_us/datagram is the client's CPU time (every thread of this process, or the uclient
// process) per datagram sent, its echo included; coturn_cpu_us/datagram is the relay's.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>

#include "bench/support.hpp"
#include "peer/tests/coturn_support.hpp"
#include "peer/turn_relay.hpp"
#include "rt/notify.hpp"
#include "rt/select.hpp"
#include "rt/timer.hpp"

namespace vornalith::turn {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kDatagrams = 20000;
constexpr std::size_t kDatagramSize = 200;
// Unanswered datagrams the unpaced sender allows.
constexpr int kInFlight = 256;
// No echo for this long: what is still out is lost.
constexpr auto kEchoWait = 200ms;
constexpr auto kPacingPeriod = 1ms;
constexpr auto kStartLimit = 10s;
// The paced rates compared with coturn's client, datagrams a second.
constexpr int kSlowRate = 5000;
constexpr int kFastRate = 20000;
// turnutils_uclient's clients; each sends one datagram per interval (whole milliseconds).
constexpr int kClients = 20;

struct Setup {
  testing::CoturnServer coturn;
  pid_t peer = -1;
  std::uint16_t peer_port = 0;

  Setup() {
    if (auto failure = coturn.start("turn-relay-bench"); !failure.empty())
      throw std::runtime_error(failure);
    peer_port = testing::free_port();
    peer = testing::start_process(
        {"turnutils_peer", "-L", "127.0.0.1", "-p", std::to_string(peer_port)},
        coturn.dir() / "peer.out");
  }
  ~Setup() {
    testing::stop_process(peer);
    coturn.stop();
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

Outgoing outgoing(const stun::SocketAddress& peer, const Bytes& data) {
  return Outgoing{peer, data};
}

struct Figures {
  int sent = 0;
  int echoed = 0;
  double seconds = 0;
  double cpu = 0;
};

// Echoes seen so far, and a wake-up for each.
struct Echoes {
  int count = 0;
  Clock::time_point last;
  rt::Notify arrived;
};

asio::awaitable<bool> echo_or_quiet(Echoes& echoes) {
  rt::Select<void, void> wait(rt::Losers::kAbandon);
  auto r = co_await wait.wait([&] { return echoes.arrived.notified(); },
                              [] { return rt::sleep_for(kEchoWait); });
  co_return r.index() == 0;
}

// No braced temporaries inside a co_await expression here: GCC 12 destroys some of them twice.
asio::awaitable<Figures> pump(Server server, stun::SocketAddress peer, int rate) {
  auto echoes = std::make_shared<Echoes>();
  PacketSink sink = [echoes](Packet) {
    ++echoes->count;
    echoes->last = Clock::now();
    echoes->arrived.notify_one();
  };
  auto relay = co_await allocate(std::move(server), std::move(sink));
  if (!relay) throw std::runtime_error(relay.error().joined());
  auto& queue = relay.value().queue;
  const Bytes data(kDatagramSize, 0x5A);
  // Until the permission and channel are in place and one echo has come back.
  for (auto until = Clock::now() + kStartLimit; echoes->count == 0;) {
    if (Clock::now() > until) throw std::runtime_error("no echo through the relay");
    co_await queue.send(outgoing(peer, data));
    co_await echo_or_quiet(*echoes);
  }
  co_await rt::sleep_for(kEchoWait);
  echoes->count = 0;

  Figures f;
  bench::ProcessCpu cpu;
  const auto begin = Clock::now();
  if (rate == 0) {
    int written_off = 0;
    while (f.sent < kDatagrams) {
      if (f.sent - echoes->count - written_off < kInFlight) {
        co_await queue.send(outgoing(peer, data));
        ++f.sent;
      } else if (!co_await echo_or_quiet(*echoes)) {
        written_off = f.sent - echoes->count;
      }
    }
  } else {
    rt::Interval pacing(co_await asio::this_coro::executor, kPacingPeriod);
    double due = 0;
    while (f.sent < kDatagrams) {
      co_await pacing.tick();
      due += rate * std::chrono::duration<double>(kPacingPeriod).count();
      for (; f.sent < std::min<double>(due, kDatagrams); ++f.sent)
        co_await queue.send(outgoing(peer, data));
    }
  }
  while (echoes->count < f.sent && co_await echo_or_quiet(*echoes)) {
  }
  f.cpu = cpu.seconds();
  f.echoed = echoes->count;
  f.seconds = std::chrono::duration<double>(echoes->last - begin).count();
  co_return f;
}

void report(benchmark::State& state, const Figures& f, double relay_cpu) {
  state.SetIterationTime(f.seconds);
  state.counters["datagrams/s"] = 2.0 * f.echoed / f.seconds;
  state.counters["lost"] = f.sent - f.echoed;
  state.counters["cpu_us/datagram"] = f.cpu * 1e6 / f.sent;
  state.counters["coturn_cpu_us/datagram"] = relay_cpu * 1e6 / f.sent;
}

void TurnRelay(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  Setup& s = setup();
  for (auto _ : state) {
    auto [username, password] = s.coturn.credentials();
    Server server{"127.0.0.1", username, password, s.coturn.port(), Transport::Udp};
    const double relay_before = bench::process_cpu_seconds(s.coturn.pid());
    Figures f;
    asio::io_context io;
    std::exception_ptr failure;
    asio::co_spawn(io, pump(server, *stun::SocketAddress::parse("127.0.0.1", s.peer_port), rate),
                   [&](std::exception_ptr e, Figures r) {
                     failure = e;
                     f = r;
                   });
    io.run();
    if (failure) std::rethrow_exception(failure);
    report(state, f, bench::process_cpu_seconds(s.coturn.pid()) - relay_before);
  }
}

void Uclient(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  const int interval_ms = static_cast<int>(std::lround(1000.0 * kClients / rate));
  const int per_client = kDatagrams / kClients;
  Setup& s = setup();
  for (auto _ : state) {
    const double relay_before = bench::process_cpu_seconds(s.coturn.pid());
    const auto begin = Clock::now();
    pid_t pid = testing::start_process({"turnutils_uclient",
                                        "-c",
                                        "-n",
                                        std::to_string(per_client),
                                        "-l",
                                        std::to_string(kDatagramSize),
                                        "-m",
                                        std::to_string(kClients),
                                        "-z",
                                        std::to_string(interval_ms),
                                        "-e",
                                        "127.0.0.1",
                                        "-r",
                                        std::to_string(s.peer_port),
                                        "-p",
                                        std::to_string(s.coturn.port()),
                                        "-W",
                                        testing::CoturnServer::kSecret,
                                        "-u",
                                        "bench",
                                        "127.0.0.1"},
                                       s.coturn.dir() / "uclient.out");
    int status = 0;
    rusage usage{};
    if (pid <= 0 || ::wait4(pid, &status, 0, &usage) != pid || status != 0)
      throw std::runtime_error("turnutils_uclient failed");
    auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    Figures f;
    f.sent = f.echoed = per_client * kClients;
    f.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    f.cpu = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    report(state, f, bench::process_cpu_seconds(s.coturn.pid()) - relay_before);
    state.counters.erase("lost");
    state.counters.erase("datagrams/s");
  }
}

BENCHMARK(bench::guarded<TurnRelay>)
    ->Name("TurnRelay")
    ->ArgName("rate")
    ->Arg(0)
    ->Arg(kSlowRate)
    ->Arg(kFastRate)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(bench::guarded<Uclient>)
    ->Name("Uclient")
    ->ArgName("rate")
    ->Arg(kSlowRate)
    ->Arg(kFastRate)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vornalith::turn

BENCHMARK_MAIN();
