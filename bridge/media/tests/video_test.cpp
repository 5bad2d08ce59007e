#include "bridge/media/video.hpp"

#include <gtest/gtest.h>

#include "bridge/media/bitrate.hpp"
#include "bridge/media/tests/stream_fakes.hpp"

namespace vornalith::bridge::video {
namespace {

using namespace std::chrono_literals;
using testing::FakeLink;
using testing::ScriptedSource;
using testing::VirtualTime;

TEST(Bitrate, FollowsTheEstimateAsScripted) {
  const auto t0 = BitrateTarget::Clock::time_point{} + 100s;
  EXPECT_EQ(BitrateTarget(20'000'000, t0).target(), 1'000'000u);
  EXPECT_EQ(BitrateTarget(500'000, t0).target(), 500'000u);

  using Change = BitrateTarget::Change;
  struct Step {
    std::uint64_t estimate;
    std::chrono::milliseconds at;
    bool encoder_open;
    Change change;
    std::uint64_t target;
  };
  // From 1 Mbit/s with a ceiling of 20 Mbit/s.
  const Step steps[] = {
      {900'000, 0ms, true, Change::kNone, 1'000'000},           // not below 85 %
      {1'300'000, 100ms, true, Change::kNone, 1'000'000},       // not above 130 %
      {1'300'001, 200ms, true, Change::kNone, 1'000'000},       // too soon after the start
      {1'300'001, 3000ms, true, Change::kReopen, 1'300'001},    // 3 s on: accepted
      {1'105'000, 3050ms, true, Change::kNone, 1'300'001},      // 85 % exactly is no fall
      {1'000'000, 3100ms, true, Change::kReopen, 1'000'000},    // a fall takes effect at once
      {2'000'000, 3200ms, true, Change::kNone, 1'000'000},      // ignored, not deferred
      {2'000'000, 3300ms, false, Change::kTarget, 2'000'000},   // no encoder: at once
      {50'000, 3400ms, true, Change::kReopen, 100'000},         // raised to the floor
      {30'000'000, 6400ms, true, Change::kReopen, 20'000'000},  // cut to the ceiling
  };
  BitrateTarget rate(20'000'000, t0);
  for (const auto& s : steps) {
    EXPECT_EQ(rate.apply(s.estimate, t0 + s.at, s.encoder_open), s.change) << s.estimate;
    EXPECT_EQ(rate.target(), s.target) << s.estimate;
  }
}

TEST(Bitrate, AnEncoderThatTakesRatesLiveFollowsEveryChangeBeyondTheDeadBand) {
  const auto t0 = BitrateTarget::Clock::time_point{} + 100s;
  using Change = BitrateTarget::Change;
  struct Step {
    std::uint64_t estimate;
    Change change;
    std::uint64_t target;
  };
  // From 1 Mbit/s with a ceiling of 20 Mbit/s, all at the same instant: no interval applies.
  const Step steps[] = {
      {1'050'000, Change::kNone, 1'000'000},      // 5 % exactly is inside the band
      {1'050'001, Change::kTarget, 1'050'001},    // a small rise at once
      {900'000, Change::kTarget, 900'000},        // a small fall at once
      {50'000, Change::kTarget, 100'000},         // raised to the floor
      {30'000'000, Change::kTarget, 20'000'000},  // cut to the ceiling
  };
  BitrateTarget rate(20'000'000, t0);
  for (const auto& s : steps) {
    EXPECT_EQ(rate.apply_live(s.estimate, t0), s.change) << s.estimate;
    EXPECT_EQ(rate.target(), s.target) << s.estimate;
  }
}

TEST(Bitrate, AnEncoderThatMakesAKeyframePerRateGetsFallsSpacedOut) {
  const auto t0 = BitrateTarget::Clock::time_point{} + 100s;
  using Change = BitrateTarget::Change;
  struct Step {
    std::uint64_t estimate;  // 0: no estimate, only the check for a waiting fall
    std::chrono::milliseconds at;
    Change change;
    std::uint64_t target;
  };
  // From 1 Mbit/s with a ceiling of 20 Mbit/s; the last change was at t0.
  const Step steps[] = {
      {800'000, 500ms, Change::kNone, 1'000'000},    // a fall too soon waits
      {0, 2999ms, Change::kNone, 1'000'000},         // not yet due
      {600'000, 2000ms, Change::kNone, 1'000'000},   // a later fall replaces it
      {0, 3000ms, Change::kReopen, 600'000},         // due: the latest estimate
      {0, 9000ms, Change::kNone, 600'000},           // taken once
      {400'000, 6000ms, Change::kReopen, 400'000},   // 3 s after the last change: at once
      {300'000, 7000ms, Change::kNone, 400'000},     // waits ...
      {380'000, 7500ms, Change::kNone, 400'000},     // ... until the estimate is back in the band
      {0, 9000ms, Change::kNone, 400'000},           // and nothing is left waiting
      {200'000, 10000ms, Change::kReopen, 200'000},  // at once again
      {100'000, 11000ms, Change::kNone, 200'000},    // waits ...
      {1'000'000, 11500ms, Change::kNone,
       200'000},  // a rise too soon: ignored, and the fall with it
      {0, 13000ms, Change::kNone, 200'000},
      {1'000'000, 13000ms, Change::kReopen, 1'000'000},  // rises as before
  };
  BitrateTarget rate(20'000'000, t0);
  for (const auto& s : steps) {
    const auto change =
        s.estimate == 0 ? rate.due(t0 + s.at, true) : rate.apply_spaced(s.estimate, t0 + s.at);
    EXPECT_EQ(change, s.change) << s.estimate << " at " << s.at.count();
    EXPECT_EQ(rate.target(), s.target) << s.estimate << " at " << s.at.count();
  }
  // With no encoder open a waiting fall becomes the target at once.
  BitrateTarget closed(20'000'000, t0);
  EXPECT_EQ(closed.apply_spaced(500'000, t0 + 1s), Change::kNone);
  EXPECT_EQ(closed.due_at(), t0 + kRiseInterval);
  EXPECT_EQ(closed.due(t0 + 1s, false), Change::kTarget);
  EXPECT_EQ(closed.target(), 500'000u);
  EXPECT_EQ(closed.due_at(), std::nullopt);
}

TEST(Bitrate, FallThresholdIsExact) {
  const auto t0 = BitrateTarget::Clock::time_point{} + 100s;
  BitrateTarget a(20'000'000, t0);
  EXPECT_EQ(a.apply(850'000, t0, true), BitrateTarget::Change::kNone);
  EXPECT_EQ(a.apply(849'999, t0, true), BitrateTarget::Change::kReopen);
}

TEST(PresentationTime, NinetyKilohertzAndStrictlyIncreasing) {
  const auto origin = stream::Clock::time_point{} + 5s;
  EXPECT_EQ(presentation_time(origin, origin, -1), 0);
  EXPECT_EQ(presentation_time(origin, origin + 1s, -1), 90'000);
  EXPECT_EQ(presentation_time(origin, origin - 1s, -1), 0);
  EXPECT_EQ(presentation_time(origin, origin + 10us, 0), 1);
  EXPECT_EQ(presentation_time(origin, origin + 1s, 90'000), 90'001);
}

class VideoLoop : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(testing::debian_openh264(), nullptr); }

  bridge::VideoSettings settings(std::uint32_t fps) {
    bridge::VideoSettings s;
    s.encoder = vornalith::Encoder{Codec::kH264, "openh264", false};
    s.width = 320;
    s.height = 180;
    s.fps = fps;
    s.quality = 70;
    s.max_bitrate = 20'000'000;
    return s;
  }

  std::optional<stream::Failure> run_loop(const bridge::VideoSettings& s) {
    Options options{&time, &origin};
    return run(s, source, link, options);
  }

  std::vector<stream::Clock::duration> sent_at() const {
    std::vector<stream::Clock::duration> at;
    for (const auto& p : link.packets)
      at.push_back(p.at);
    return at;
  }

  VirtualTime time;
  TimeOrigin origin;
  ScriptedSource source{time};
  FakeLink link{time};
};

TEST_F(VideoLoop, PacesToTheFrameRateAndEncodesTheHeldFrame) {
  source.pictures(0ms, 1000ms, 20ms);
  source.close_at(1050ms);
  auto end = run_loop(settings(10));
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->capture);
  EXPECT_EQ(end->error.message(), "native video capture stopped");
  // Ten frames a second from 0 ms, the last one the frame of 980 ms, held until 1000 ms.
  ASSERT_EQ(link.packets.size(), 11u);
  EXPECT_EQ(link.packets[10].captured, time.start() + 980ms);
  for (std::size_t i = 0; i < link.packets.size(); ++i) {
    EXPECT_EQ(link.packets[i].at, std::chrono::milliseconds(100 * i)) << i;
    // The newest frame at each pacing time is the one that arrived just before it, not a
    // re-stamped one.
    if (i > 0 && i < 10) {
      EXPECT_EQ(time.start() + link.packets[i].at - link.packets[i].captured, 0ms);
    }
  }
  EXPECT_EQ(link.started, 1);
  EXPECT_EQ(link.packets.front().pts, 0u);
  EXPECT_TRUE(link.packets.front().keyframe);
}

TEST_F(VideoLoop, HoldsTheNewestFrameUntilItsTurn) {
  // Frames at 0 and 30 ms; at fps 10 the second waits for 100 ms and keeps its capture instant.
  source.picture_at(0ms);
  source.picture_at(30ms);
  source.close_at(150ms);
  run_loop(settings(10));
  ASSERT_EQ(link.packets.size(), 2u);
  EXPECT_EQ(link.packets[1].at, 100ms);
  EXPECT_EQ(link.packets[1].captured, time.start() + 30ms);
  EXPECT_EQ(link.packets[1].pts, 2700u);
}

TEST_F(VideoLoop, WithoutAFrameRateEveryFrameIsEncoded) {
  source.pictures(0ms, 200ms, 20ms);
  source.close_at(210ms);
  run_loop(settings(0));
  EXPECT_EQ(link.packets.size(), 10u);
  for (std::size_t i = 1; i < link.packets.size(); ++i) {
    EXPECT_GT(link.packets[i].pts, link.packets[i - 1].pts);
  }
}

TEST_F(VideoLoop, AStillScreenIsRepeatedOnceASecond) {
  source.picture_at(0ms);
  source.close_at(3500ms);
  run_loop(settings(30));
  ASSERT_EQ(sent_at(), (std::vector<stream::Clock::duration>{0s, 1s, 2s, 3s}));
  for (const auto& p : link.packets)
    EXPECT_EQ(p.captured, time.start() + p.at);
  EXPECT_EQ(link.packets[3].pts, 270'000u);
}

TEST_F(VideoLoop, AKeyframeRequestIsHonouredWithTheNextFrame) {
  source.picture_at(0ms);
  source.action_at(400ms, [this] { link.commands.push_back(stream::Keyframe{}); });
  source.picture_at(450ms);
  source.action_at(700ms, [this] { link.commands.push_back(stream::Keyframe{}); });
  source.close_at(800ms);
  run_loop(settings(30));
  // The request on a still screen re-encodes the latest picture at once.
  ASSERT_EQ(sent_at(), (std::vector<stream::Clock::duration>{0ms, 400ms, 450ms, 700ms}));
  std::vector<bool> keys;
  for (const auto& p : link.packets)
    keys.push_back(p.keyframe);
  EXPECT_EQ(keys, (std::vector<bool>{true, true, false, true}));
}

TEST_F(VideoLoop, NothingIsEncodedWhileCongested) {
  source.picture_at(0ms);
  source.action_at(10ms, [this] { link.congested_flag = true; });
  source.pictures(20ms, 500ms, 20ms);
  source.action_at(600ms, [this] { link.congested_flag = false; });
  source.close_at(650ms);
  run_loop(settings(30));
  ASSERT_EQ(sent_at(), (std::vector<stream::Clock::duration>{0ms, 600ms}));
  EXPECT_EQ(link.packets[1].captured, time.start() + 480ms);
}

TEST_F(VideoLoop, ANewSizeReopensWithAKeyframe) {
  source.picture_at(0ms);
  source.picture_at(40ms);
  source.picture_at(80ms, 640, 360);
  source.picture_at(120ms, 640, 360);
  source.close_at(130ms);
  run_loop(settings(0));
  std::vector<bool> keys;
  for (const auto& p : link.packets)
    keys.push_back(p.keyframe);
  EXPECT_EQ(keys, (std::vector<bool>{true, false, true, false}));
}

TEST_F(VideoLoop, ADroppedPacketMakesTheNextOneAKeyframe) {
  link.drop = [](std::size_t n) { return n == 3; };
  source.pictures(0ms, 200ms, 20ms);
  source.close_at(210ms);
  run_loop(settings(0));
  EXPECT_EQ(link.dropped, 1);
  // The picture whose packet was lost is encoded again at once, as a keyframe.
  ASSERT_EQ(sent_at(), (std::vector<stream::Clock::duration>{0ms, 20ms, 40ms, 60ms, 80ms, 100ms,
                                                             120ms, 140ms, 160ms, 180ms}));
  std::vector<bool> keys;
  for (const auto& p : link.packets)
    keys.push_back(p.keyframe);
  EXPECT_EQ(keys, (std::vector<bool>{true, false, false, true, false, false, false, false, false,
                                     false}));
}

TEST_F(VideoLoop, ABandwidthFallTakesEffectWithoutAKeyframeOrAReopen) {
  source.picture_at(0ms);
  source.picture_at(40ms);
  source.action_at(50ms, [this] { link.commands.push_back(stream::Bandwidth{900'000}); });
  source.picture_at(80ms);
  source.action_at(90ms, [this] { link.commands.push_back(stream::Bandwidth{849'999}); });
  source.picture_at(120ms);
  source.picture_at(160ms);
  source.close_at(170ms);
  run_loop(settings(0));
  std::vector<bool> keys;
  for (const auto& p : link.packets)
    keys.push_back(p.keyframe);
  // OpenH264 takes the lower rate as it runs: no keyframe, and no picture encoded out of turn.
  EXPECT_EQ(keys, (std::vector<bool>{true, false, false, false, false}));
  EXPECT_EQ(sent_at(), (std::vector<stream::Clock::duration>{0ms, 40ms, 80ms, 120ms, 160ms}));
}

TEST_F(VideoLoop, AnnouncesTheLocalCursorAtStartOnKeyframesAndOnRefresh) {
  auto s = settings(30);
  s.local_cursor = true;
  link.cursor_full = true;
  source.picture_at(0ms);
  source.action_at(20ms, [this] { link.cursor_full = false; });
  source.action_at(100ms, [this] { link.commands.push_back(stream::Keyframe{}); });
  source.action_at(200ms, [this] { link.refresh = true; });
  source.close_at(300ms);
  run_loop(s);
  // The first announcement waited (retried every 8 ms) until the queue had room.
  EXPECT_EQ(link.cursors, 3);

  VirtualTime other_time;
  FakeLink other{other_time};
  ScriptedSource still{other_time};
  still.picture_at(0ms);
  still.action_at(100ms, [&other] { other.refresh = true; });
  still.close_at(200ms);
  Options options{&other_time, &origin};
  run(settings(30), still, other, options);
  EXPECT_EQ(other.cursors, 0);
}

TEST_F(VideoLoop, EndsAsTheServerOrTheSourceSays) {
  source.picture_at(0ms);
  source.action_at(50ms, [this] { link.closed = true; });
  source.close_at(100ms);
  EXPECT_FALSE(run_loop(settings(30)));

  VirtualTime t2;
  FakeLink gone{t2};
  gone.gone = true;
  ScriptedSource s2{t2};
  s2.picture_at(0ms);
  Options o2{&t2, &origin};
  EXPECT_FALSE(run(settings(30), s2, gone, o2));
  EXPECT_TRUE(gone.packets.empty());

  class Failing final : public stream::PictureSource {
   public:
    stream::Wait wait(std::optional<stream::Clock::time_point>) override {
      return stream::wait::Closed{"the screen went away"};
    }
  } failing;
  VirtualTime t3;
  FakeLink l3{t3};
  auto end = run(settings(30), failing, l3, Options{&t3, &origin});
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->capture);
  EXPECT_EQ(end->error.message(), "the screen went away");
}

// SVT-AV1 gives a frame's packet out when the next frame goes in: a picture that no other follows
// is encoded once more after kReleaseAfter, and so is a keyframe asked for on a still screen; such
// a repeat is not pushed out in turn (the still screen's repeat a second later brings it).
TEST_F(VideoLoop, APictureTheEncoderKeepsLeavesWhenNoOtherFollows) {
  auto s = settings(30);
  s.encoder = vornalith::Encoder{Codec::kAv1, "libsvtav1", false};
  source.picture_at(0ms);
  source.picture_at(40ms);
  source.picture_at(80ms);
  source.action_at(400ms, [this] { link.commands.push_back(stream::Keyframe{}); });
  source.close_at(1600ms);
  run_loop(s);
  constexpr auto kPushed = 80ms + kReleaseAfter;
  constexpr auto kKeyPushed = 400ms + kReleaseAfter;
  struct Sent {
    stream::Clock::duration at, captured;
    bool keyframe;
  };
  std::vector<Sent> sent;
  for (const auto& p : link.packets)
    sent.push_back({p.at, p.captured - time.start(), p.keyframe});
  const std::vector<Sent> expected = {
      {40ms, 0ms, true},
      {80ms, 40ms, false},
      {kPushed, 80ms, false},
      // The keyframe's new encoder starts as the old one gives up its last (repeated) picture.
      {400ms, kPushed, false},
      {kKeyPushed, 400ms, true},
      {kKeyPushed + kRepeatAfter, kKeyPushed, false},
  };
  ASSERT_EQ(sent.size(), expected.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].at, expected[i].at) << i;
    EXPECT_EQ(sent[i].captured, expected[i].captured) << i;
    EXPECT_EQ(sent[i].keyframe, expected[i].keyframe) << i;
  }
  EXPECT_EQ(link.packets[2].pts, 7200u);
}

// SVT-AV1 makes a keyframe for every new rate, and each burst makes the estimate fall again: falls
// in quick succession make one new rate per rise interval, not one each.
TEST_F(VideoLoop, EstimatesFallingInQuickSuccessionCostAnAv1StreamOneKeyframePerInterval) {
  auto s = settings(10);
  s.encoder = vornalith::Encoder{Codec::kAv1, "libsvtav1", false};
  for (int i = 0; i < 80; ++i)
    source.picture_at(i * 100ms);
  const std::pair<std::chrono::milliseconds, std::uint64_t> estimates[] = {
      {500ms, 800'000},  {1000ms, 640'000}, {1500ms, 500'000},
      {2000ms, 400'000}, {2500ms, 300'000}, {5000ms, 200'000},
  };
  for (const auto& [at, bps] : estimates) {
    source.action_at(at, [this, bps] { link.commands.push_back(stream::Bandwidth{bps}); });
  }
  source.close_at(8050ms);
  run_loop(s);
  std::vector<stream::Clock::duration> keyframes;
  for (const auto& p : link.packets) {
    if (p.keyframe) keyframes.push_back(p.captured - time.start());
  }
  // The first picture's, the falls' of 0.5 to 2.5 s together at 3 s, the fall at 5 s at 6 s.
  const std::vector<stream::Clock::duration> expected = {0ms, 3000ms, 6000ms};
  EXPECT_EQ(keyframes, expected);
  EXPECT_GE(link.packets.size(), 70u) << "no picture is lost meanwhile";
}

TEST_F(VideoLoop, AnEncoderThatCannotOpenEndsTheStream) {
  auto s = settings(30);
  s.encoder.name = "no_such_encoder";
  source.picture_at(0ms);
  auto end = run_loop(s);
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->capture);
  EXPECT_EQ(end->error.message(), "no encoder no_such_encoder");
}

}  // namespace
}  // namespace vornalith::bridge::video
