// Run: build/bench/relay_uclient_bench (needs Debian's coturn). This cloud's TURN relay and
// coturn's turnserver, each on loopback, driven by coturn's own test client with the same flags:
// `turnutils_uclient -y -s -m 8 -n 50000 -z 0 -l SIZE` (eight clients relaying to their own second
// allocation with Send indications, with no pause between messages: the client's default 20 ms
// pause holds it to 400 messages a second, which any relay keeps up with) for 100-byte and
// 1,200-byte messages. Each repetition runs the client once against each relay, ours first, and
// reports:
//   *_msgs_per_s    the peak rate: the most messages the client received back in one of the
//                   one-second steps of its progress lines
//   *_loss_pct      the client's own count of lost messages, in per cent
//   *_cpu_us        the relay's CPU time (user and system, every thread) per message received
// and the ratios ours/coturn of the rate and the CPU per message. Minimum, median and maximum over
// the repetitions.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include <boost/asio/ip/address.hpp>

#include "bench/support.hpp"
#include "cloud-core/relay_credentials.hpp"
#include "cloud/turn_listeners.hpp"
#include "peer/tests/free_port.hpp"
#include "rt/runtime.hpp"

namespace {

using namespace vornalith;
using namespace std::chrono_literals;

constexpr int kClients = 8;
constexpr int kMessages = 50'000;
constexpr int kRepetitions = 3;
// One client run's bound, in seconds: a relay that loses the client's requests must not hang the
// benchmark.
constexpr int kRunLimit = 120;
constexpr std::size_t kRelayThreads = 2;

struct Credential {
  std::string username, password;
};

struct Run {
  bool ok = false;
  double seconds = 0;
  double received = 0;
  double peak_rate = 0;
  double lost_pct = 0;
  double cpu_seconds = 0;
  std::string output;
};

// One turnutils_uclient run against 127.0.0.1:`port`, with the relay's CPU time over it.
template <class Cpu>
Run run_client(std::uint16_t port, const Credential& credential, int size, Cpu relay_cpu) {
  char pattern[] = "/tmp/relay-uclient-XXXXXX";
  int fd = ::mkstemp(pattern);
  if (fd < 0) return {};
  std::vector<std::string> words = {"timeout",
                                    std::to_string(kRunLimit),
                                    "turnutils_uclient",
                                    "-y",
                                    "-s",
                                    "-m",
                                    std::to_string(kClients),
                                    "-n",
                                    std::to_string(kMessages),
                                    "-z",
                                    "0",
                                    "-l",
                                    std::to_string(size),
                                    "-u",
                                    credential.username,
                                    "-w",
                                    credential.password,
                                    "-p",
                                    std::to_string(port),
                                    "127.0.0.1"};
  std::vector<std::string> shell = {"sh", "-c", "exec \"$@\" 2>&1", "sh"};
  shell.insert(shell.end(), words.begin(), words.end());
  Run run;
  double cpu_before = relay_cpu();
  auto begin = std::chrono::steady_clock::now();
  pid_t pid = bench::spawn(shell, -1, fd);
  int status = -1;
  if (pid > 0) ::waitpid(pid, &status, 0);
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  run.cpu_seconds = relay_cpu() - cpu_before;
  ::close(fd);
  std::ifstream in(pattern);
  run.output.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  ::unlink(pattern);

  std::smatch m;
  // A progress line a second, "msz=8, tot_send_msgs=S, tot_recv_msgs=R", then the totals.
  std::regex progress("msz=[0-9]+, tot_send_msgs=[0-9]+, tot_recv_msgs=([0-9]+)");
  double previous = 0;
  for (auto it = std::sregex_iterator(run.output.begin(), run.output.end(), progress);
       it != std::sregex_iterator(); ++it) {
    double received = std::stod((*it)[1].str());
    run.peak_rate = std::max(run.peak_rate, received - previous);
    previous = received;
  }
  std::regex totals("start_mclient: tot_send_msgs=([0-9]+), tot_recv_msgs=([0-9]+)");
  if (std::regex_search(run.output, m, totals)) run.received = std::stod(m[2].str());
  if (std::regex_search(run.output, m, std::regex("Total lost packets [0-9]+ \\(([0-9.]+)%"))) {
    run.lost_pct = std::stod(m[1].str());
  }
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && run.received > 0;
  return run;
}

class Coturn {
 public:
  Coturn() : port_(::vornalith::testing::free_port()) {
    db_ = "/tmp/vornalith-bench-uclient-coturn-" + std::to_string(::getpid()) + ".db";
    pid_ = bench::spawn(
        {"turnserver", "--no-cli", "--no-dtls", "--no-tls", "--listening-ip=127.0.0.1",
         "--relay-ip=127.0.0.1", "--listening-port=" + std::to_string(port_), "--use-auth-secret",
         "--static-auth-secret=" + secret_, "--realm=bench", "--allow-loopback-peers",
         "--no-stdout-log", "--log-file=/dev/null", "--userdb=" + db_, "--pidfile=/dev/null"});
  }
  ~Coturn() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    ::unlink(db_.c_str());
  }
  Coturn(const Coturn&) = delete;
  Coturn& operator=(const Coturn&) = delete;

  bool started() const { return pid_ > 0; }
  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  Credential credential() const {
    std::string username = std::to_string(std::time(nullptr) + 3600) + ":bench";
    auto secret = std::span(reinterpret_cast<const std::uint8_t*>(secret_.data()), secret_.size());
    return {username, cloud::turn::password(secret, username)};
  }

 private:
  std::string secret_ = "bench-secret";
  std::string db_;
  std::uint16_t port_;
  pid_t pid_ = -1;
};

void BM_Uclient(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  rt::Runtime runtime(kRelayThreads);
  auto relay = cloud::turn::start_relay(
      runtime.executor(), "bench", boost::asio::ip::make_address("127.0.0.1"), 0, std::nullopt);
  if (!relay) {
    state.SkipWithError(relay.error().joined().c_str());
    return;
  }
  IceServer entry =
      cloud::ice_servers(*relay.value(), cloud::CredentialHolder{"bench", "00000000000000dd", {}},
                         cloud::turn::unix_now())[1];
  Credential ours{*entry.username, *entry.credential};
  Coturn coturn;
  if (!coturn.started()) {
    state.SkipWithError("turnserver could not be started");
    return;
  }
  // coturn answers once it has read its configuration.
  std::this_thread::sleep_for(500ms);

  for (auto _ : state) {
    Run a =
        run_client(relay.value()->port(), ours, size, [] { return bench::process_cpu_seconds(); });
    Run b = run_client(coturn.port(), coturn.credential(), size,
                       [&] { return bench::process_cpu_seconds(coturn.pid()); });
    if (!a.ok || !b.ok) {
      std::fputs((a.ok ? b.output : a.output).c_str(), stderr);
      state.SkipWithError(a.ok ? "the client failed against coturn"
                               : "the client failed against our relay");
      break;
    }
    state.SetIterationTime(a.seconds);
    double a_rate = a.peak_rate, b_rate = b.peak_rate;
    double a_cpu = 1e6 * a.cpu_seconds / a.received, b_cpu = 1e6 * b.cpu_seconds / b.received;
    state.counters["ours_msgs_per_s"] = a_rate;
    state.counters["coturn_msgs_per_s"] = b_rate;
    state.counters["rate_ratio"] = a_rate / b_rate;
    state.counters["ours_loss_pct"] = a.lost_pct;
    state.counters["coturn_loss_pct"] = b.lost_pct;
    state.counters["ours_cpu_us"] = a_cpu;
    state.counters["coturn_cpu_us"] = b_cpu;
    state.counters["cpu_ratio"] = a_cpu / b_cpu;
  }
  runtime.stop();
  runtime.join();
}
BENCHMARK(BM_Uclient)
    ->Arg(100)
    ->Arg(1200)
    ->Iterations(1)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true)
    ->ComputeStatistics("min",
                        [](const std::vector<double>& v) {
                          return *std::min_element(v.begin(), v.end());
                        })
    ->ComputeStatistics("max",
                        [](const std::vector<double>& v) {
                          return *std::max_element(v.begin(), v.end());
                        })
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
