// Data-channel throughput over loopback UDP: our engine sending to the Python WebRTC peer, the peer
// sending to our engine, the peer sending to another instance of itself (the reference), and two of
// our engines on two sockets, in one run. Each moves kTotal bytes (kOursTotal between our engines)
// in binary messages of the benchmark's argument size (16 KiB and 64 KiB, the largest the peer
// announces) on one reliable, ordered channel; MB/s counts payload bytes.
// "cpu_us/pkt" is this process's CPU time (the engine and its socket driver, not the peer) per
// datagram sent or received.
#include <poll.h>
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include "rtc/tests/interop/engine_driver.hpp"

namespace vornalith::rtc::interop {
namespace {

using namespace std::chrono_literals;

constexpr size_t kTotal = 8 * 1024 * 1024;
constexpr size_t kOursTotal = 64 * 1024 * 1024;
constexpr Duration kSetupLimit = 10s;
constexpr Duration kTransferLimit = 120s;

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double seconds_between(Instant a, Instant b) {
  return std::chrono::duration<double>(b - a).count();
}

// Why a transfer stopped: the engine's first error, else its last ICE state.
std::string why(const EngineDriver& d) {
  std::string text = "transfer did not finish";
  if (!d.errors.empty()) return text + ": " + d.errors.front();
  if (!d.receive_errors.empty()) return text + ": " + d.receive_errors.front();
  for (const Event& e : d.events)
    if (auto* s = std::get_if<IceStateChanged>(&e)) text += ", ICE " + s->state;
  return text;
}

void report(benchmark::State& state, double seconds, double cpu, uint64_t packets,
            size_t total = kTotal) {
  state.SetIterationTime(seconds);
  state.counters["MB/s"] = static_cast<double>(total) / seconds / 1e6;
  if (packets) state.counters["cpu_us/pkt"] = cpu * 1e6 / static_cast<double>(packets);
}

void OursToPeer(benchmark::State& state) {
  const size_t message_size = static_cast<size_t>(state.range(0));
  const size_t count = kTotal / message_size;
  for (auto _ : state) {
    EngineDriver d({"pc", "--role", "answer", "--sink"});
    ChannelId id = d.engine().create_channel("bench");
    d.peer().send("{\"type\": \"offer\", \"sdp\": " + json_string(d.engine().create_offer()) + "}");
    auto answer = d.peer_line("type", "answer", kSetupLimit);
    if (!answer || d.engine().accept_answer(*json_field(*answer, "sdp")) ||
        !d.wait_open("bench", kSetupLimit)) {
      state.SkipWithError("no channel to the peer");
      return;
    }
    d.peer().send(
        "{\"cmd\": \"expect\", \"label\": \"bench\", \"bytes\": " + std::to_string(kTotal) + "}");
    Bytes payload(message_size, 0x5a);
    uint64_t packets0 = d.datagrams_sent + d.datagrams_received;
    double cpu0 = cpu_seconds();
    Instant start = real_now();
    size_t written = 0;
    bool received = false;
    auto peer_done = [&] {
      for (const std::string& line : d.peer_lines)
        if (json_field(line, "event") == "received") return true;
      return false;
    };
    while (!received) {
      while (written < count &&
             d.engine().channel(id)->write(payload, true).status == WriteStatus::kWritten) {
        ++written;
      }
      bool progress = d.pump(
          [&] {
            received = peer_done();
            return received || (written < count &&
                                d.engine().channel(id)->buffered_amount() < kSharedSendLimit / 2);
          },
          kTransferLimit);
      if (!progress) {
        state.SkipWithError(why(d).c_str());
        return;
      }
    }
    report(state, seconds_between(start, real_now()), cpu_seconds() - cpu0,
           d.datagrams_sent + d.datagrams_received - packets0);
    state.counters["pkts_out"] = static_cast<double>(d.datagrams_sent);
    state.counters["pkts_in"] = static_cast<double>(d.datagrams_received);
  }
}

void PeerToOurs(benchmark::State& state) {
  const size_t message_size = static_cast<size_t>(state.range(0));
  const size_t count = kTotal / message_size;
  for (auto _ : state) {
    EngineDriver d({"pc", "--role", "offer", "--sink"});
    auto offer = d.peer_line("type", "offer", kSetupLimit);
    if (!offer) {
      state.SkipWithError("no offer from the peer");
      return;
    }
    auto answer = d.engine().accept_offer(*json_field(*offer, "sdp"));
    if (!std::holds_alternative<std::string>(answer)) {
      state.SkipWithError("offer refused");
      return;
    }
    d.peer().send("{\"type\": \"answer\", \"sdp\": " + json_string(std::get<std::string>(answer)) +
                  "}");
    // The peer may send once our DCEP ACK has reached it.
    auto peer_open = [&] {
      for (const std::string& line : d.peer_lines)
        if (json_field(line, "event") == "open") return true;
      return false;
    };
    if (!d.wait_open("from-aiortc", kSetupLimit) || !d.pump(peer_open, kSetupLimit)) {
      state.SkipWithError("no channel from the peer");
      return;
    }
    uint64_t packets0 = d.datagrams_sent + d.datagrams_received;
    double cpu0 = cpu_seconds();
    Instant start = real_now();
    d.peer().send("{\"cmd\": \"blast\", \"label\": \"from-aiortc\", \"size\": " +
                  std::to_string(message_size) + ", \"count\": " + std::to_string(count) + "}");
    size_t received = 0;
    bool done = d.pump(
        [&] {
          for (const Event& e : d.events)
            if (auto* data = std::get_if<ChannelData>(&e)) received += data->bytes.size();
          std::erase_if(d.events,
                        [](const Event& e) { return std::holds_alternative<ChannelData>(e); });
          return received >= kTotal;
        },
        kTransferLimit);
    if (!done) {
      state.SkipWithError(why(d).c_str());
      return;
    }
    report(state, seconds_between(start, real_now()), cpu_seconds() - cpu0,
           d.datagrams_sent + d.datagrams_received - packets0);
  }
}

void PeerToPeer(benchmark::State& state) {
  const size_t message_size = static_cast<size_t>(state.range(0));
  const size_t count = kTotal / message_size;
  for (auto _ : state) {
    PythonPeer peer(
        {"bench", "--size", std::to_string(message_size), "--count", std::to_string(count)});
    std::optional<std::string> line;
    Instant end = real_now() + kTransferLimit;
    while (!line && real_now() < end && !peer.exited()) {
      pollfd fd = {peer.stdout_fd(), POLLIN, 0};
      poll(&fd, 1, 100);
      for (const std::string& l : peer.read_lines())
        if (json_field(l, "event") == "bench") line = l;
    }
    if (!line) {
      state.SkipWithError("the reference run did not finish");
      return;
    }
    report(state, std::stod(*json_field(*line, "seconds")), 0, 0);
  }
}

// Two engines, each on its own loopback socket, driven by one poll() loop.
void OursToOurs(benchmark::State& state) {
  struct Side {
    UdpSocket socket;
    Engine engine;
    Instant deadline = Instant::max();
    uint64_t packets = 0;
  };
  const size_t message_size = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    Side a, b;
    a.engine.add_local_candidate(Candidate::host(a.socket.local()));
    b.engine.add_local_candidate(Candidate::host(b.socket.local()));
    ChannelId id = a.engine.create_channel("bench");
    auto answer = b.engine.accept_offer(a.engine.create_offer());
    if (!std::holds_alternative<std::string>(answer) ||
        a.engine.accept_answer(std::get<std::string>(answer))) {
      state.SkipWithError("offer/answer failed");
      return;
    }
    bool open = false, failed = false;
    size_t received = 0;
    auto drain = [&](Side& side) {
      for (;;) {
        Output out = side.engine.poll_output();
        if (auto* t = std::get_if<Transmit>(&out)) {
          side.socket.send_to(t->destination, t->bytes);
          side.engine.recycle(std::move(t->bytes));
          ++side.packets;
        } else if (auto* e = std::get_if<Event>(&out)) {
          if (auto* o = std::get_if<ChannelOpen>(e); o && &side == &a && o->id == id) open = true;
          if (auto* d = std::get_if<ChannelData>(e)) received += d->bytes.size();
        } else if (std::holds_alternative<Error>(out)) {
          failed = true;
        } else {
          side.deadline = std::get<Deadline>(out).at;
          return;
        }
      }
    };
    auto pump = [&](const std::function<bool()>& done, Duration limit) {
      Instant end = real_now() + limit;
      for (;;) {
        drain(a);
        drain(b);
        if (done()) return true;
        if (failed || real_now() >= end) return false;
        Instant wake = std::min({end, a.deadline, b.deadline});
        pollfd fds[2] = {{a.socket.fd(), POLLIN, 0}, {b.socket.fd(), POLLIN, 0}};
        auto wait =
            std::chrono::duration_cast<std::chrono::milliseconds>(wake - real_now()).count();
        poll(fds, 2, static_cast<int>(std::clamp<int64_t>(wait, 0, 100)));
        for (Side* side : {&a, &b}) {
          while (auto d = side->socket.receive()) {
            ++side->packets;
            if (Engine::accepts(d->bytes)) {
              (void)side->engine.handle_receive_in_place(real_now(), Protocol::kUdp, d->source,
                                                         side->socket.local(), d->bytes);
            }
          }
          if (side->deadline <= real_now()) (void)side->engine.handle_timeout(real_now());
        }
      }
    };
    if (!pump([&] { return open; }, kSetupLimit)) {
      state.SkipWithError("the channel did not open");
      return;
    }
    Bytes payload(message_size, 0x5a);
    uint64_t packets0 = a.packets + b.packets;
    double cpu0 = cpu_seconds();
    Instant start = real_now();
    size_t written = 0;
    while (received < kOursTotal) {
      while (written < kOursTotal &&
             a.engine.channel(id)->write(payload, true).status == WriteStatus::kWritten) {
        written += message_size;
      }
      if (!pump(
              [&] {
                return received >= kOursTotal ||
                       (written < kOursTotal &&
                        a.engine.channel(id)->buffered_amount() < kSharedSendLimit / 2);
              },
              kTransferLimit)) {
        state.SkipWithError("transfer did not finish");
        return;
      }
    }
    // Both engines run in this process: CPU per datagram counts each datagram at both ends.
    report(state, seconds_between(start, real_now()), cpu_seconds() - cpu0,
           a.packets + b.packets - packets0, kOursTotal);
  }
}

BENCHMARK(OursToPeer)
    ->Arg(16 * 1024)
    ->Arg(64 * 1024)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(PeerToOurs)
    ->Arg(16 * 1024)
    ->Arg(64 * 1024)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(PeerToPeer)
    ->Arg(16 * 1024)
    ->Arg(64 * 1024)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(OursToOurs)
    ->Arg(16 * 1024)
    ->Arg(64 * 1024)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vornalith::rtc::interop

BENCHMARK_MAIN();
