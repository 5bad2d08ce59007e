// The cloud's signalling hub and TURN relay.
//
// BM_HubRoutesCandidates: "candidate" signals routed by the hub from a controller to its desktop,
// per second (one thread).
// BM_Relay/ours and BM_Relay/coturn: ChannelData relayed from one allocation to another over UDP
// on loopback, by this cloud's relay (in this process) and by Debian's coturn (a child process),
// with the same client, the same packet size and the same windows. Counters: packets relayed per
// second and the server's CPU time per packet.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <boost/asio/ip/address.hpp>

#include "cloud-core/signal_hub.hpp"
#include "cloud/turn_listeners.hpp"
#include "peer/tests/free_port.hpp"
#include "rt/runtime.hpp"

extern char** environ;

namespace {

using namespace vornalith;
using namespace vornalith::cloud;
using namespace std::chrono_literals;

void BM_HubRoutesCandidates(benchmark::State& state) {
  Hub hub(Hub::Limits{});
  auto token = [](std::string id, hub::Kind kind) {
    return hub::Token{id, "acme", kind, id, {Scope::kView}, 0, std::nullopt};
  };
  (void)hub.join("d", token("dt", hub::Kind::kDesktop));
  (void)hub.join("c", token("ct", hub::Kind::kController));
  Desktop desktop;
  desktop.os = "linux";
  (void)hub.handle("d", desktop, 0);
  auto mint = std::get<hub::Mint>(hub.handle("c", signalling::Offer{"s", "dt", "v=0", {}}, 0)[0]);
  (void)hub.deliver(mint, {}, 0);
  Signal candidate =
      signalling::Candidate{"s", "candidate:1 1 udp 2113937151 192.0.2.1 5000 typ host"};
  for (auto _ : state) {
    auto effects = hub.handle("c", candidate, 0);
    benchmark::DoNotOptimize(effects);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HubRoutesCandidates);

constexpr std::size_t kPacketSize = 200;
constexpr int kWindow = 64;
constexpr int kPackets = 100'000;
constexpr int kReceiveWaitMs = 200;

// A blocking UDP TURN client: enough of the protocol to allocate, bind a channel and send.
class Client {
 public:
  Client(std::uint16_t port, std::string username, std::string password)
      : username_(std::move(username)), password_(std::move(password)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int size = 4 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    timeval wait{0, kReceiveWaitMs * 1000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  }
  ~Client() { ::close(fd_); }

  std::optional<stun::Message> call(stun::Message m) {
    auto bytes = key_.empty() ? m.encode() : m.encode(stun::ByteView(key_));
    for (int attempt = 0; attempt < 10; ++attempt) {
      ::send(fd_, bytes.data(), bytes.size(), 0);
      std::uint8_t buf[2048];
      for (;;) {
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) break;
        auto reply = stun::Message::decode(stun::ByteView(buf, static_cast<std::size_t>(n)));
        if (reply && reply->transaction == m.transaction) return reply;
      }
    }
    return std::nullopt;
  }

  stun::Message request(std::uint16_t method) {
    stun::Message m = stun::Message::make(method, stun::kRequest);
    if (!realm_.empty())
      m.with(stun::kUsername, username_).with(stun::kRealm, realm_).with(stun::kNonce, nonce_);
    return m;
  }

  std::optional<stun::SocketAddress> allocate() {
    auto first = call(
        std::move(request(stun::kAllocate)
                      .with(stun::kRequestedTransport, std::array<std::uint8_t, 4>{17, 0, 0, 0})));
    if (!first || first->error_code() != 401) return std::nullopt;
    auto realm = first->get(stun::kRealm);
    auto nonce = first->get(stun::kNonce);
    realm_.assign(realm->begin(), realm->end());
    nonce_.assign(nonce->begin(), nonce->end());
    auto key = stun::long_term_key(username_, realm_, password_);
    key_.assign(key.begin(), key.end());
    auto reply = call(
        std::move(request(stun::kAllocate)
                      .with(stun::kRequestedTransport, std::array<std::uint8_t, 4>{17, 0, 0, 0})));
    if (!reply || reply->message_class != stun::kSuccess) return std::nullopt;
    return reply->address(stun::kXorRelayedAddress);
  }

  bool bind(const stun::SocketAddress& peer) {
    auto reply = call(
        std::move(request(stun::kChannelBind)
                      .with(stun::kChannelNumber, std::array<std::uint8_t, 4>{0x40, 0x00, 0, 0})
                      .with_address(stun::kXorPeerAddress, peer)));
    return reply && reply->message_class == stun::kSuccess;
  }

  void send_channel_data(std::size_t size) {
    std::vector<std::uint8_t> frame(4 + size, 0x5A);
    frame[0] = 0x40;
    frame[1] = 0x00;
    frame[2] = static_cast<std::uint8_t>(size >> 8);
    frame[3] = static_cast<std::uint8_t>(size);
    ::send(fd_, frame.data(), frame.size(), 0);
  }

  // Counts ChannelData frames until `expected` or a quiet moment.
  int receive(int expected) {
    int got = 0;
    std::uint8_t buf[2048];
    while (got < expected) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      if ((buf[0] & 0xC0) == 0x40) ++got;
    }
    return got;
  }

 private:
  int fd_ = -1;
  std::string username_, password_, realm_, nonce_;
  std::vector<std::uint8_t> key_;
};

struct Outcome {
  int relayed = 0;
  double seconds = 0;
};

// A and B allocate, bind a channel to each other, then A sends windows of ChannelData to B.
Outcome measure(std::uint16_t port, const std::pair<std::string, std::string>& a_credential,
                const std::pair<std::string, std::string>& b_credential) {
  Client a(port, a_credential.first, a_credential.second);
  Client b(port, b_credential.first, b_credential.second);
  auto a_relayed = a.allocate();
  auto b_relayed = b.allocate();
  if (!a_relayed || !b_relayed || !a.bind(*b_relayed) || !b.bind(*a_relayed)) return {-1, 0};
  for (int i = 0; i < 20; ++i) {  // warm up
    for (int k = 0; k < kWindow; ++k)
      a.send_channel_data(kPacketSize);
    b.receive(kWindow);
  }
  Outcome out;
  auto begin = std::chrono::steady_clock::now();
  for (int sent = 0; sent < kPackets; sent += kWindow) {
    for (int k = 0; k < kWindow; ++k)
      a.send_channel_data(kPacketSize);
    out.relayed += b.receive(kWindow);
  }
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  return out;
}

double process_cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  auto close = text.rfind(')');
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  unsigned long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoul(field);
    if (i == 15) stime = std::stoul(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double thread_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}
double own_process_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void report(benchmark::State& state, const Outcome& o, double server_cpu) {
  state.SetIterationTime(o.seconds > 0 ? o.seconds : 1e-9);
  state.counters["relayed"] = o.relayed;
  state.counters["packets_per_second"] = o.seconds > 0 ? o.relayed / o.seconds : 0;
  state.counters["server_cpu_us_per_packet"] = o.relayed > 0 ? 1e6 * server_cpu / o.relayed : 0;
}

void BM_RelayOurs(benchmark::State& state) {
  rt::Runtime runtime(2);
  auto relay = turn::start_relay(runtime.executor(), "bench",
                                 boost::asio::ip::make_address("127.0.0.1"), 0, std::nullopt);
  if (!relay) {
    state.SkipWithError(relay.error().joined().c_str());
    return;
  }
  auto credential = [&](const std::string& token) {
    IceServer e = ice_servers(*relay.value(), CredentialHolder{token, "00000000000000dd", {}},
                              turn::unix_now())[1];
    return std::pair{*e.username, *e.credential};
  };
  for (auto _ : state) {
    double cpu_before = own_process_cpu_seconds(), client_before = thread_cpu_seconds();
    Outcome o = measure(relay.value()->port(), credential("a"), credential("b"));
    double server_cpu =
        (own_process_cpu_seconds() - cpu_before) - (thread_cpu_seconds() - client_before);
    report(state, o, server_cpu);
  }
  runtime.stop();
  runtime.join();
}
BENCHMARK(BM_RelayOurs)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_RelayCoturn(benchmark::State& state) {
  std::uint16_t port = ::vornalith::testing::free_port();
  const std::string secret = "bench-secret";
  std::vector<std::string> argv = {
      "turnserver",
      "--no-cli",
      "--no-dtls",
      "--no-tls",
      "--listening-ip=127.0.0.1",
      "--relay-ip=127.0.0.1",
      "--listening-port=" + std::to_string(port),
      "--use-auth-secret",
      "--static-auth-secret=" + secret,
      "--realm=bench",
      "--allow-loopback-peers",
      "--no-stdout-log",
      "--log-file=/dev/null",
      "--userdb=/tmp/vornalith-bench-cloud-turn-" + std::to_string(::getpid()) + ".db",
      "--pidfile=/dev/null"};
  std::vector<char*> args;
  for (auto& s : argv)
    args.push_back(s.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) {
    state.SkipWithError("turnserver could not be started");
    return;
  }
  auto credential = [&](const std::string& id) {
    std::string username = std::to_string(std::time(nullptr) + 3600) + ":" + id;
    return std::pair{username, cloud::turn::password(
                                   std::span(reinterpret_cast<const std::uint8_t*>(secret.data()),
                                             secret.size()),
                                   username)};
  };
  for (auto _ : state) {
    Outcome o{-1, 0};
    double cpu_before = 0;
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         o.relayed < 0 && std::chrono::steady_clock::now() < deadline;) {
      cpu_before = process_cpu_seconds(pid);
      o = measure(port, credential("a"), credential("b"));
      if (o.relayed < 0) std::this_thread::sleep_for(100ms);  // still starting
    }
    report(state, o, process_cpu_seconds(pid) - cpu_before);
  }
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}
BENCHMARK(BM_RelayCoturn)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
