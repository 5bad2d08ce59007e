// One second of 1080p60 H.264 as a desktop encoder makes it (a 150 kB key frame, then 59 delta
// frames at 8 Mbit/s) through the media send path: packetising (FU-A), the resend cache, the
// pacer and SRTP protection, in virtual time. Each iteration is one second of video, so its CPU
// time is the share of one core the send path needs. A second benchmark shows what bandwidth
// estimation adds to it: the same second's packets recorded as sent, and the receiver's
// transport-wide feedback on them written, read and given to the estimator every 50 ms.
#include <benchmark/benchmark.h>

#include <chrono>
#include <random>

#include "rtc/bwe.hpp"
#include "rtc/media_transport.hpp"
#include "rtc/rtcp.hpp"

namespace {

using namespace vornalith::rtc;
using namespace std::chrono_literals;

constexpr int kFramesPerSecond = 60;
constexpr size_t kKeyframeBytes = 150'000;
constexpr size_t kDeltaFrameBytes = 8'000'000 / 8 / kFramesPerSecond;

Bytes frame(std::mt19937& random, uint8_t header, size_t size) {
  Bytes out = {0, 0, 0, 1, header};
  out.reserve(size + 5);
  for (size_t i = 0; i < size; ++i)
    out.push_back(static_cast<uint8_t>(1 + random() % 255));
  return out;
}

void BM_H264SendPath1080p60(benchmark::State& state) {
  const uint16_t profile = static_cast<uint16_t>(state.range(0));
  const size_t salt = profile == 1 ? 14 : 12;
  MediaTransport media("bench", 10'000'000);
  NegotiatedMedia line;
  line.mid = "0";
  line.kind = MediaKind::kVideo;
  line.direction = Direction::kSendOnly;
  PayloadParams h264;
  h264.pt = 102;
  h264.codec = Codec::kH264;
  h264.rtx_pt = 103;
  h264.nack = h264.pli = true;
  line.payloads = {h264};
  line.extensions = {1, 3, 2};
  media.add_line(line, LocalSource{1111, 2222, "bench", "s", "t"});
  if (!media.start(
          SrtpKeyMaterial{profile, Bytes(16, 1), Bytes(salt, 2), Bytes(16, 3), Bytes(salt, 4)})) {
    state.SkipWithError("SRTP");
    return;
  }
  media.set_desired_bitrate(50'000'000);
  std::mt19937 random(1);
  std::vector<Bytes> second;
  second.push_back(frame(random, 0x65, kKeyframeBytes));
  for (int i = 1; i < kFramesPerSecond; ++i)
    second.push_back(frame(random, 0x41, kDeltaFrameBytes));

  Instant now{};
  uint64_t rtp_time = 0;
  size_t bytes = 0, packets = 0;
  for (auto _ : state) {
    for (const Bytes& f : second) {
      now += 16667us;
      media.handle_timeout(now);
      auto r = media.write("0", 102, now, rtp_time, f);
      benchmark::DoNotOptimize(r);
      rtp_time += 1500;
      while (auto d = media.poll_datagram()) {
        bytes += d->size();
        ++packets;
      }
    }
  }
  state.counters["packets/s of video"] =
      benchmark::Counter(static_cast<double>(packets) / static_cast<double>(state.iterations()));
  state.counters["MB/s of video"] = benchmark::Counter(static_cast<double>(bytes) / 1e6 /
                                                       static_cast<double>(state.iterations()));
}
BENCHMARK(BM_H264SendPath1080p60)
    ->Arg(1)
    ->Arg(7)
    ->ArgName("srtp_profile")
    ->Unit(benchmark::kMillisecond);

void BM_BandwidthEstimation8Mbps(benchmark::State& state) {
  constexpr size_t kPacketBytes = 1200;
  constexpr size_t kPacketsPerSecond = 8'000'000 / 8 / kPacketBytes;
  constexpr size_t kFeedbacksPerSecond = 20;
  constexpr size_t kPacketsPerFeedback = kPacketsPerSecond / kFeedbacksPerSecond;
  BandwidthEstimator bwe(1'000'000);
  bwe.set_desired(20'000'000);
  Instant now{};
  uint64_t sequence = 0;
  int64_t reference = 0;
  for (auto _ : state) {
    for (size_t f = 0; f < kFeedbacksPerSecond; ++f) {
      TransportFeedback fb;
      fb.base_sequence = static_cast<uint16_t>(sequence);
      fb.reference_time = static_cast<uint32_t>(reference++ & 0xFFFFFF);
      for (size_t i = 0; i < kPacketsPerFeedback; ++i) {
        now += 50ms / kPacketsPerFeedback;
        bwe.on_sent(sequence + i, now, kPacketBytes);
        fb.deltas.emplace_back(i % 50 == 49 ? std::nullopt : std::optional<int16_t>(i % 5 * 20));
      }
      Bytes wire;
      write_rtcp(wire, fb);
      auto parsed = parse_rtcp(wire);
      const auto& got = std::get<TransportFeedback>(parsed->front());
      std::vector<PacketReport> reports;
      std::chrono::nanoseconds arrival = reference * kFeedbackReferenceUnit;
      for (size_t i = 0; i < got.deltas.size(); ++i) {
        PacketReport r{sequence + i, std::nullopt};
        if (got.deltas[i]) {
          arrival += *got.deltas[i] * kFeedbackDeltaUnit;
          r.arrival = arrival;
        }
        reports.push_back(r);
      }
      sequence += kPacketsPerFeedback;
      bwe.on_feedback(now + 20ms, reports);
      if (auto probe = bwe.poll_probe(now)) bwe.probe_queued(probe->id, 0);
      benchmark::DoNotOptimize(bwe.estimate());
    }
  }
  state.counters["packets/s of video"] = benchmark::Counter(kPacketsPerSecond);
}
BENCHMARK(BM_BandwidthEstimation8Mbps)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
