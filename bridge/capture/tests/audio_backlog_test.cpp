#include "bridge/capture/audio_backlog.hpp"

#include <gtest/gtest.h>

#include <numeric>

namespace vornalith::capture {
namespace {

using Clock = std::chrono::steady_clock;

AudioFrame block(std::size_t values, float first, Clock::time_point at) {
  AudioFrame f;
  f.samples.resize(values);
  std::iota(f.samples.begin(), f.samples.end(), first);
  f.captured = at;
  return f;
}

TEST(AudioBacklog, SoundARefusedSendKeptGoesOutWithTheNextBlock) {
  const auto t0 = Clock::now();
  AudioBacklog backlog;
  std::vector<AudioFrame> sent;
  bool full = true;
  auto offer = [&] {
    return backlog.offer([&](AudioFrame& f) {
      if (full) return bridge::TrySend::kFull;
      sent.push_back(std::move(f));
      return bridge::TrySend::kSent;
    });
  };
  backlog.add(block(960, 0, t0));
  EXPECT_EQ(offer(), bridge::TrySend::kFull);
  backlog.add(block(960, 960, t0 + std::chrono::milliseconds(10)));
  EXPECT_EQ(offer(), bridge::TrySend::kFull);
  full = false;
  backlog.add(block(960, 1920, t0 + std::chrono::milliseconds(20)));
  EXPECT_EQ(offer(), bridge::TrySend::kSent);
  ASSERT_EQ(sent.size(), 1u);
  // Every value in order, none lost; the instant is the latest block's.
  ASSERT_EQ(sent[0].samples.size(), 2880u);
  for (std::size_t i = 0; i < sent[0].samples.size(); ++i)
    ASSERT_EQ(sent[0].samples[i], static_cast<float>(i));
  EXPECT_EQ(sent[0].captured, t0 + std::chrono::milliseconds(20));
  EXPECT_EQ(backlog.waiting(), 0u);
  EXPECT_EQ(backlog.dropped(), 0u);
  EXPECT_EQ(offer(), bridge::TrySend::kSent) << "nothing waits";
  EXPECT_EQ(sent.size(), 1u);
}

TEST(AudioBacklog, PastTheLimitTheOldestWholeSampleFramesAreDropped) {
  const auto t0 = Clock::now();
  AudioBacklog backlog;
  // An odd count in the first block: what is dropped must still keep left and right in place.
  backlog.add(block(kAudioBacklogValues - 1, 0, t0));
  backlog.add(block(4, static_cast<float>(kAudioBacklogValues - 1), t0));
  EXPECT_EQ(backlog.dropped(), 4u);
  EXPECT_EQ(backlog.waiting(), kAudioBacklogValues - 1);
  AudioFrame out;
  backlog.offer([&](AudioFrame& f) {
    out = std::move(f);
    return bridge::TrySend::kSent;
  });
  EXPECT_EQ(out.samples.front(), 4.0f) << "the oldest values went";
  EXPECT_EQ(out.samples.back(), static_cast<float>(kAudioBacklogValues + 2));
}

TEST(AudioBacklog, AGoneReceiverTakesNothingAndKeepsNothing) {
  AudioBacklog backlog;
  backlog.add(block(960, 0, Clock::now()));
  EXPECT_EQ(backlog.offer([](AudioFrame&) { return bridge::TrySend::kClosed; }),
            bridge::TrySend::kClosed);
  EXPECT_EQ(backlog.waiting(), 0u);
}

}  // namespace
}  // namespace vornalith::capture
