// Media between two engines through the simulated network: an agent that offers receive-only
// video and audio, and a desktop that answers send-only and writes frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "rtc/engine.hpp"
#include "rtc/media_transport.hpp"
#include "rtc/tests/helpers.hpp"
#include "rtc/tests/sim_network.hpp"

namespace vornalith::rtc {
namespace {

using namespace std::chrono_literals;
using testing::of;
using testing::SimNetwork;

// An Annex-B access unit: NAL units of the given types and sizes, 4-byte start codes, bodies
// without zero bytes so no start code hides inside.
Bytes access_unit(std::mt19937& random, std::vector<std::pair<uint8_t, size_t>> units) {
  Bytes out;
  for (auto [header, size] : units) {
    out.insert(out.end(), {0, 0, 0, 1, header});
    for (size_t i = 1; i < size; ++i)
      out.push_back(static_cast<uint8_t>(1 + random() % 255));
  }
  return out;
}

struct MediaPair {
  Engine agent, desktop;
  SimNetwork net;
  SimNetwork::Peer& pa = net.add(agent, Endpoint::v4(0x0a000001, 1000));
  SimNetwork::Peer& pd = net.add(desktop, Endpoint::v4(0x0a000002, 2000));
  std::string video, audio;

  bool connect() {
    video = agent.add_media(MediaKind::kVideo, Direction::kRecvOnly);
    audio = agent.add_media(MediaKind::kAudio, Direction::kRecvOnly);
    agent.create_channel("control");
    SimNetwork::negotiate(agent, desktop);
    return net.run([&] { return !of<ChannelOpen>(pa.events).empty() && desktop.writer(video); },
                   30s);
  }

  uint8_t pt_of(const std::string& mid, Codec codec) {
    for (const PayloadParams& p : desktop.payload_params(mid))
      if (p.codec == codec) return p.pt;
    ADD_FAILURE() << "no payload type";
    return 0;
  }
};

TEST(EngineMedia, EveryFrameArrivesWholeThroughLossWithRetransmissions) {
  MediaPair pair;
  ASSERT_TRUE(pair.connect());
  EXPECT_FALSE(pair.agent.writer(pair.video)) << "the agent only receives";
  pair.net.conditions.loss = 0.05;
  pair.net.conditions.reorder = 0.02;

  std::mt19937 random(7);
  uint8_t h264 = pair.pt_of(pair.video, Codec::kH264);
  uint8_t opus = pair.pt_of(pair.audio, Codec::kOpus);
  std::vector<Bytes> video_frames, audio_frames;
  constexpr int kFrames = 120;  // two seconds at 60 frames per second
  for (int i = 0; i < kFrames; ++i) {
    Bytes frame = i % 60 == 0 ? access_unit(random, {{0x67, 12}, {0x68, 4}, {0x65, 30000}})
                              : access_unit(random, {{0x41, 1500 + random() % 6000}});
    auto written =
        pair.desktop.writer(pair.video)->write(h264, pair.net.now, uint64_t(i) * 1500, frame);
    ASSERT_EQ(written.status, WriteStatus::kWritten) << written.error;
    video_frames.push_back(std::move(frame));
    if (i % 3 == 0) {
      Bytes packet = access_unit(random, {{0x7c, 80}});  // any bytes will do for Opus
      ASSERT_EQ(pair.desktop.writer(pair.audio)
                    ->write(opus, pair.net.now, uint64_t(i) * 800, packet)
                    .status,
                WriteStatus::kWritten);
      audio_frames.push_back(std::move(packet));
    }
    pair.net.run([] { return false; }, 16ms);
  }
  // A stream never ends on a lost packet with nothing after it: a receiver learns of a loss from
  // the packets that follow. Two more frames over a clean path close the stream.
  pair.net.conditions.loss = 0;
  pair.net.conditions.reorder = 0;
  for (int i = kFrames; i < kFrames + 2; ++i) {
    Bytes frame = access_unit(random, {{0x41, 1200}});
    ASSERT_EQ(pair.desktop.writer(pair.video)
                  ->write(h264, pair.net.now, uint64_t(i) * 1500, frame)
                  .status,
              WriteStatus::kWritten);
    video_frames.push_back(std::move(frame));
    pair.net.run([] { return false; }, 16ms);
  }
  auto received = [&](const std::string& mid) {
    std::vector<MediaData> out;
    for (const MediaData& m : of<MediaData>(pair.pa.events))
      if (m.mid == mid) out.push_back(m);
    return out;
  };
  ASSERT_TRUE(pair.net.run(
      [&] {
        return received(pair.video).size() == video_frames.size();
      },
      5s))
      << received(pair.video).size() << " video and " << received(pair.audio).size()
      << " audio frames";
  auto video = received(pair.video);
  uint64_t first_time = video[0].rtp_time;
  for (size_t i = 0; i < video.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(video[i].bytes, video_frames[i]);
    EXPECT_EQ(video[i].keyframe, i % 60 == 0 && i < kFrames);
    EXPECT_FALSE(video[i].discontinuity);
    EXPECT_EQ(video[i].codec, Codec::kH264);
    EXPECT_EQ(video[i].pt, h264);
    EXPECT_EQ(video[i].rtp_time - first_time, i * 1500);
  }
  // Audio is not resent (a late packet is worth nothing to a listener): what arrives is the sent
  // packets in their order, less those the path lost.
  auto audio = received(pair.audio);
  EXPECT_GE(audio.size(), audio_frames.size() * 8 / 10);
  size_t next = 0;
  for (const MediaData& packet : audio) {
    while (next < audio_frames.size() && audio_frames[next] != packet.bytes)
      ++next;
    ASSERT_LT(next, audio_frames.size()) << "a packet that was not sent, or out of order";
    ++next;
  }
  EXPECT_TRUE(pair.pa.errors.empty() && pair.pd.errors.empty());

  // Everything was sent: the desktop's queue is empty again.
  auto tx = pair.desktop.stream_tx(pair.video);
  ASSERT_TRUE(tx);
  EXPECT_FALSE(tx->oldest_unsent);
  EXPECT_EQ(tx->queued_packets, 0u);
}

TEST(EngineMedia, PictureLossBecomesAKeyframeRequest) {
  MediaPair pair;
  ASSERT_TRUE(pair.connect());
  std::mt19937 random(3);
  uint8_t h264 = pair.pt_of(pair.video, Codec::kH264);
  Bytes frame = access_unit(random, {{0x65, 5000}});
  ASSERT_EQ(pair.desktop.writer(pair.video)->write(h264, pair.net.now, 0, frame).status,
            WriteStatus::kWritten);
  ASSERT_TRUE(pair.net.run([&] { return !of<MediaData>(pair.pa.events).empty(); }, 2s));
  pair.agent.request_keyframe(pair.video);
  ASSERT_TRUE(pair.net.run([&] { return !of<KeyframeRequest>(pair.pd.events).empty(); }, 2s));
  EXPECT_EQ(of<KeyframeRequest>(pair.pd.events)[0].mid, pair.video);
  EXPECT_EQ(of<KeyframeRequest>(pair.pd.events).size(), 1u);
}

TEST(EngineMedia, WritesNeverBlockAndReportTheOldestUnsentPacket) {
  MediaPair pair;
  ASSERT_TRUE(pair.connect());
  pair.desktop.set_desired_bitrate(500'000);
  std::mt19937 random(5);
  uint8_t h264 = pair.pt_of(pair.video, Codec::kH264);
  Instant first = pair.net.now;
  auto write = [&](size_t size) {
    Bytes frame = access_unit(random, {{0x65, size}});
    ASSERT_EQ(pair.desktop.writer(pair.video)->write(h264, pair.net.now, 0, frame).status,
              WriteStatus::kWritten);
  };
  write(20'000);
  auto tx = pair.desktop.stream_tx(pair.video);
  ASSERT_TRUE(tx && tx->oldest_unsent);
  EXPECT_EQ(*tx->oldest_unsent, first);
  EXPECT_FALSE(pair.desktop.stream_tx(pair.audio)->oldest_unsent);
  pair.net.run([] { return false; }, 50ms);
  Instant second = pair.net.now;
  ASSERT_GT(second, first);
  // Far more than the pacing rate lets out at once.
  for (int i = 0; i < 9; ++i)
    write(100'000);
  size_t queued = pair.desktop.stream_tx(pair.video)->queued_packets;
  EXPECT_GT(queued, 700u);

  // The first frame is paced out; the oldest unsent packet is now one of the second write.
  pair.net.run([] { return false; }, 500ms);
  auto later = pair.desktop.stream_tx(pair.video);
  ASSERT_TRUE(later && later->oldest_unsent);
  EXPECT_EQ(*later->oldest_unsent, second);
  EXPECT_LT(later->queued_packets, queued);
  ASSERT_TRUE(pair.net.run([&] { return of<MediaData>(pair.pa.events).size() == 10; }, 10s));
  EXPECT_FALSE(pair.desktop.stream_tx(pair.video)->oldest_unsent);
}


// A frame lost on the path is resent when the receiver's NACK finds it still in the resend cache,
// and not when later packets have pushed it out or it has grown older than the cache's age.
TEST(EngineMedia, NacksAreAnsweredOnlyFromInsideTheResendCache) {
  struct Case {
    const char* name;
    size_t cache_packets;
    Duration max_age;
    Duration lost_for;     // how long the path drops everything after the lost frame is sent
    size_t later_packets;  // the packets of the frame written once the path is back
    bool resent;
  };
  const Case cases[] = {
      {"inside the cache", 100, 3s, 10ms, 50, true},
      {"pushed out by later packets", 100, 3s, 10ms, 150, false},
      {"younger than the age", 1000, 3s, 200ms, 10, true},
      {"older than the age", 1000, 100ms, 200ms, 10, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MediaPair pair;
    ASSERT_TRUE(pair.connect());
    pair.desktop.set_resend_cache(pair.video, c.cache_packets, c.max_age);
    std::mt19937 random(13);
    uint8_t h264 = pair.pt_of(pair.video, Codec::kH264);
    auto write = [&](uint64_t index, uint8_t header, size_t size) {
      Bytes frame = access_unit(random, {{header, size}});
      ASSERT_EQ(
          pair.desktop.writer(pair.video)->write(h264, pair.net.now, index * 3000, frame).status,
          WriteStatus::kWritten);
    };
    auto frames = [&] { return of<MediaData>(pair.pa.events); };
    write(0, 0x65, 2000);
    ASSERT_TRUE(pair.net.run([&] { return frames().size() == 1; }, 2s));

    pair.net.conditions.blocked = true;
    Instant lost_at = pair.net.now;
    write(1, 0x41, 1500);
    pair.net.run([] { return false; }, c.lost_for);
    // The run stops early when nothing is due; the path stays down for the whole span.
    pair.net.now = std::max(pair.net.now, lost_at + c.lost_for);
    pair.net.conditions.blocked = false;
    write(2, 0x41, c.later_packets * kMaxRtpPayload - 100);
    write(3, 0x41, 500);
    pair.net.run([] { return false; }, 2s);

    std::vector<uint64_t> times;
    for (const MediaData& m : frames())
      times.push_back((m.rtp_time - frames()[0].rtp_time) / 3000);
    if (c.resent) {
      EXPECT_EQ(times, (std::vector<uint64_t>{0, 1, 2, 3}));
    } else {
      EXPECT_EQ(times, (std::vector<uint64_t>{0, 2, 3}));
      ASSERT_GE(frames().size(), 2u);
      EXPECT_TRUE(frames()[1].discontinuity);
    }
  }
}


// A desktop whose encoder follows the bandwidth estimate, as the bridge's does: 30 frames a
// second, each the size the latest EgressBitrate allows, through a bottleneck of the simulated
// network. The agent's frames are counted and dropped.
struct Following {
  MediaPair pair;
  uint8_t h264 = 0;
  std::mt19937 random{11};
  uint64_t estimate = 1'000'000;  // the engine's start rate
  std::vector<std::pair<Instant, uint64_t>> reports;
  size_t frames_received = 0;

  bool start(uint64_t desired) {
    if (!pair.connect()) return false;
    h264 = pair.pt_of(pair.video, Codec::kH264);
    pair.pa.on_event = [this](Event& e) { frames_received += std::holds_alternative<MediaData>(e); };
    pair.pd.on_event = [this](Event& e) {
      if (auto* b = std::get_if<EgressBitrate>(&e)) {
        estimate = b->bps;
        reports.emplace_back(pair.net.now, b->bps);
      }
    };
    pair.desktop.set_desired_bitrate(desired);
    return true;
  }

  void bottleneck(uint64_t bps) {
    pair.net.conditions.rate_bps = bps;
    pair.net.conditions.queue_bytes = bps / 8 / 10;  // 100 ms of queue
  }

  // Frame sizes as a share of the estimate's, in turn (none: all alike).
  std::vector<double> pattern;

  // Runs `span` of virtual time; returns the mean estimate over its last `tail`.
  double run(Duration span, Duration tail) {
    constexpr auto kFrameInterval = std::chrono::microseconds(33'333);
    Instant end = pair.net.now + span;
    Instant from = end - tail;
    double sum = 0;
    int samples = 0;
    while (pair.net.now < end) {
      double share = pattern.empty() ? 1.0 : pattern[frame_ % pattern.size()];
      auto size = std::max<size_t>(200, static_cast<size_t>(share * static_cast<double>(estimate) /
                                                            30 / 8));
      Bytes frame = access_unit(random, {{0x41, size}});
      // The desktop's driver brings the engine's clock to now before each write.
      (void)pair.desktop.handle_timeout(pair.net.now);
      (void)pair.desktop.writer(pair.video)
          ->write(h264, pair.net.now, frame_++ * 3000, frame);
      Instant next_frame = pair.net.now + kFrameInterval;
      pair.net.run([] { return false; }, kFrameInterval);
      // The run stops early when nothing is due before the next frame.
      pair.net.now = std::max(pair.net.now, next_frame);
      if (pair.net.now >= from) {
        sum += static_cast<double>(estimate);
        ++samples;
      }
    }
    return samples ? sum / samples : 0;
  }

  uint64_t frame_ = 0;
};

TEST(BandwidthEstimation, ConvergesToABottleneckAndFollowsItsChanges) {
  Following f;
  f.pair.net.conditions.delay = 20ms;
  ASSERT_TRUE(f.start(20'000'000));
  struct Step {
    uint64_t cap;
    Duration span;
  };
  // Up from the start rate, up again when the link gets faster, down when it gets slower.
  const Step steps[] = {{3'000'000, 20s}, {8'000'000, 20s}, {2'000'000, 15s}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.cap);
    f.bottleneck(step.cap);
    size_t received = f.frames_received;
    double mean = f.run(step.span, 6s);
    auto cap = static_cast<double>(step.cap);
    EXPECT_GT(mean, 0.75 * cap);
    EXPECT_LT(mean, 1.25 * cap);
    // The stream goes on through every change: what a sudden drop loses is soon over.
    EXPECT_GT(f.frames_received - received, 30 * (step.span / 1s) * 8 / 10);
  }
  EXPECT_TRUE(f.pair.pa.errors.empty() && f.pair.pd.errors.empty());
  // Reports are real changes, not one per feedback packet.
  EXPECT_LT(f.reports.size(), 55u * 10);
}

// A screen whose picture changes at once every 1.5 s (a new window, a looping video): the
// encoder's frame after each change is several times the usual size, and the frames after it
// are smaller to make up. The queue such a frame makes drains before the next one: the estimate
// stays near the bottleneck's rate.
TEST(BandwidthEstimation, LargeFramesOfPictureChangesAreNoCongestion) {
  Following f;
  f.pair.net.conditions.delay = 20ms;
  f.pattern.assign(45, 1.0);
  f.pattern[0] = 3.5;
  for (size_t i = 1; i <= 5; ++i)
    f.pattern[i] = 0.5;
  ASSERT_TRUE(f.start(20'000'000));
  f.bottleneck(4'000'000);
  double mean = f.run(30s, 10s);
  EXPECT_GT(mean, 0.75 * 4'000'000);
  EXPECT_LT(mean, 1.25 * 4'000'000);
}

TEST(BandwidthEstimation, BacksOffUnderALossBurstAndRecovers) {
  Following f;
  f.pair.net.conditions.delay = 20ms;
  ASSERT_TRUE(f.start(20'000'000));
  f.bottleneck(4'000'000);
  double before = f.run(15s, 3s);
  EXPECT_GT(before, 3'000'000);
  f.pair.net.conditions.loss = 0.2;
  f.run(3s, 1s);
  EXPECT_LT(static_cast<double>(f.estimate), 0.7 * before);
  f.pair.net.conditions.loss = 0;
  double after = f.run(20s, 3s);
  EXPECT_GT(after, 3'000'000);
  EXPECT_LT(after, 5'000'000);
}

// Without a desired rate above it, the estimate stays where the owner set it and nothing is
// probed beyond.
TEST(BandwidthEstimation, StaysBelowTheDesiredRate) {
  Following f;
  ASSERT_TRUE(f.start(600'000));
  double mean = f.run(10s, 3s);
  EXPECT_LE(mean, 600'000);
  EXPECT_GT(mean, 450'000);
  ASSERT_FALSE(f.reports.empty());
  EXPECT_EQ(f.reports.front().second, 600'000u) << "the lower cap is reported at once";
}

}  // namespace
}  // namespace vornalith::rtc
