// STUN codec: encoding with MESSAGE-INTEGRITY and FINGERPRINT, and decoding with both checked,
// in time per message (an ICE connectivity check and a TURN ChannelBind request). Built with
// VORNALITH_BENCH_TURN_RELAY, datagrams relayed per second through Debian's coturn on loopback
// (started by the benchmark; UDP, echoed back by turnutils_peer).
#include <benchmark/benchmark.h>

#include "proto/stun/message.hpp"

namespace {

using namespace vornalith::stun;

const std::string kPassword = "VOkJxbRl1RmTxUk/WvJxBt";

Message connectivity_check() {
  return Message::make(kBinding, kRequest)
      .with(kUsername, "evtj:h6vY")
      .with_u32(kPriority, 0x6E0001FF)
      .with_u64(kIceControlling, 0x932FF9B151263B36)
      .with(kUseCandidate, Bytes{});
}

Message channel_bind() {
  return Message::make(kChannelBind, kRequest)
      .with(kChannelNumber, std::array<std::uint8_t, 4>{0x40, 0x00, 0, 0})
      .with_address(kXorPeerAddress, *SocketAddress::parse("192.0.2.7", 5000))
      .with(kUsername, "1700000000:0123456789abcdef")
      .with(kRealm, "vornalith.example")
      .with(kNonce, "0123456789abcdef0123456789abcdef");
}

void BM_EncodeCheckWithIntegrity(benchmark::State& state) {
  Message message = connectivity_check();
  for (auto _ : state)
    benchmark::DoNotOptimize(message.encode(key_of(kPassword)));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeCheckWithIntegrity);

void BM_DecodeCheckAndVerify(benchmark::State& state) {
  Bytes wire = connectivity_check().encode(key_of(kPassword));
  for (auto _ : state) {
    auto message = Message::decode(wire);
    bool ok = message && verify_fingerprint(wire) && verify_integrity(wire, key_of(kPassword));
    benchmark::DoNotOptimize(ok);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeCheckAndVerify);

void BM_EncodeChannelBindLongTerm(benchmark::State& state) {
  Message message = channel_bind();
  auto key = long_term_key("1700000000:0123456789abcdef", "vornalith.example", "secret");
  for (auto _ : state)
    benchmark::DoNotOptimize(message.encode(ByteView(key)));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeChannelBindLongTerm);

void BM_DecodeOnly(benchmark::State& state) {
  Bytes wire = channel_bind().encode(key_of(kPassword));
  for (auto _ : state)
    benchmark::DoNotOptimize(Message::decode(wire));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeOnly);

void BM_LooksLikeMessage(benchmark::State& state) {
  Bytes wire = connectivity_check().encode(key_of(kPassword));
  for (auto _ : state)
    benchmark::DoNotOptimize(looks_like_message(wire));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LooksLikeMessage);

}  // namespace

#ifdef VORNALITH_BENCH_TURN_RELAY
#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <ctime>
#include <thread>

#include "peer/turn_relay.hpp"
#include "rt/select.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace vornalith;

constexpr int kWindow = 32;
constexpr int kDatagrams = 20000;
constexpr std::size_t kDatagramSize = 200;
constexpr auto kEchoWait = 200ms;
constexpr auto kStartTimeout = 10s;

std::uint16_t free_port() {
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof a;
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &size);
  ::close(s);
  return ntohs(a.sin_port);
}

pid_t start(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv)
    args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

std::string password_for(const std::string& secret, const std::string& username) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(username.data()), username.size(), mac, &size);
  std::string out(4 * ((size + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), mac, static_cast<int>(size));
  return out;
}

// Sends windows of datagrams through the relay to the echo peer and counts the echoes.
asio::awaitable<std::pair<int, double>> pump(turn::Server server, SocketAddress peer) {
  auto [packets_in, packets] = rt::channel<turn::Packet>(4 * kWindow);
  turn::PacketSink sink = [tx = packets_in](turn::Packet p) { (void)tx.try_send(std::move(p)); };
  auto relay = co_await turn::allocate(std::move(server), std::move(sink));
  if (!relay) co_return std::pair<int, double>{-1, 0};
  Bytes data(kDatagramSize, 0x5A);
  auto receive_window = [&](int expected) -> asio::awaitable<int> {
    int got = 0;
    auto deadline = std::chrono::steady_clock::now() + kEchoWait;
    while (got < expected) {
      try {
        auto p =
            co_await rt::with_timeout(packets.recv(), deadline - std::chrono::steady_clock::now());
        if (!p) break;
        ++got;
      } catch (const boost::system::system_error&) {
        break;
      }
    }
    co_return got;
  };
  // Warm up until the channel is bound and echoes come back whole windows at a time.
  for (int i = 0; i < 20; ++i) {
    for (int k = 0; k < kWindow; ++k)
      (void)relay.value().queue.try_send(turn::Outgoing{peer, data});
    if (co_await receive_window(kWindow) == kWindow && i > 2) break;
  }
  int echoed = 0;
  auto begin = std::chrono::steady_clock::now();
  for (int sent = 0; sent < kDatagrams; sent += kWindow) {
    for (int k = 0; k < kWindow; ++k)
      (void)relay.value().queue.try_send(turn::Outgoing{peer, data});
    echoed += co_await receive_window(kWindow);
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  co_return std::pair<int, double>{echoed, seconds};
}

void BM_RelayThroughCoturn(benchmark::State& state) {
  std::uint16_t port = free_port(), peer_port = free_port();
  const std::string secret = "bench-secret";
  pid_t server =
      start({"turnserver", "--no-cli", "--no-dtls", "--no-tls", "--listening-ip=127.0.0.1",
             "--relay-ip=127.0.0.1", "--listening-port=" + std::to_string(port),
             "--use-auth-secret", "--static-auth-secret=" + secret, "--realm=bench",
             "--allow-loopback-peers", "--no-stdout-log", "--log-file=/dev/null",
             "--userdb=/tmp/vornalith-bench-turn-" + std::to_string(::getpid()) + ".db",
             "--pidfile=/dev/null"});
  pid_t peer = start({"turnutils_peer", "-L", "127.0.0.1", "-p", std::to_string(peer_port)});
  for (auto _ : state) {
    auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    std::pair<int, double> result{-1, 0};
    while (result.first < 0 && std::chrono::steady_clock::now() < deadline) {
      std::string username = std::to_string(std::time(nullptr) + 3600) + ":bench";
      turn::Server s{"127.0.0.1", username, password_for(secret, username), port,
                     turn::Transport::Udp};
      asio::io_context io;
      asio::co_spawn(io, pump(s, *SocketAddress::parse("127.0.0.1", peer_port)),
                     [&](std::exception_ptr, std::pair<int, double> r) { result = r; });
      io.run();
      if (result.first < 0) std::this_thread::sleep_for(100ms);  // turnserver still starting
    }
    state.SetIterationTime(result.second);
    state.counters["echoed"] = result.first;
    state.counters["datagrams_per_second"] =
        result.second > 0 ? 2 * result.first / result.second : 0;
  }
  stop(server);
  stop(peer);
  std::remove(("/tmp/vornalith-bench-turn-" + std::to_string(::getpid()) + ".db").c_str());
}
BENCHMARK(BM_RelayThroughCoturn)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
#endif

BENCHMARK_MAIN();
