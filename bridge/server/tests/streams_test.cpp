#include "bridge/server/streams.hpp"
#include "bridge/server/workers.hpp"
#include "proto/bridge/frame.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace vornalith::bridge {
namespace {

using namespace std::chrono_literals;

struct StreamFixture {
  std::shared_ptr<Controls> controls = std::make_shared<Controls>();
  std::pair<EventSender, EventReceiver> queue = event_queue();
  int wakes = 0;
};

TEST(Controls, RequestsReachOnlyKnownStreamsAndWakeThem) {
  StreamFixture f;
  auto [packets, commands] = make_stream(f.controls, f.queue.first, 9, [&] { ++f.wakes; });

  f.controls->offer(9, command::Keyframe{});
  f.controls->offer(9, command::Bandwidth{1'000'000});
  f.controls->set_congested(9, true);
  f.controls->set_refresh(9);
  EXPECT_EQ(f.wakes, 4);
  EXPECT_EQ(commands.try_recv(), Command(command::Keyframe{}));
  EXPECT_EQ(commands.try_recv(), Command(command::Bandwidth{1'000'000}));

  EXPECT_TRUE(packets.congested());
  f.controls->set_congested(9, false);
  EXPECT_FALSE(packets.congested());
  EXPECT_TRUE(packets.take_refresh());
  EXPECT_FALSE(packets.take_refresh());

  // Another id: nothing happens to this stream.
  const int before = f.wakes;
  f.controls->offer(10, command::Keyframe{});
  f.controls->set_refresh(10);
  f.controls->set_congested(10, true);
  EXPECT_FALSE(f.controls->remove(10));
  EXPECT_EQ(f.wakes, before);
  EXPECT_EQ(commands.try_recv(), std::nullopt);

  // Stop: the queue closes, the thread is woken to see it, and the flags read false.
  f.controls->set_refresh(9);
  EXPECT_FALSE(packets.stopped());
  EXPECT_TRUE(f.controls->remove(9));
  EXPECT_TRUE(packets.stopped());
  EXPECT_EQ(f.wakes, before + 2);
  EXPECT_EQ(commands.recv_for(5s), std::nullopt);  // every sender gone: at once
  EXPECT_FALSE(packets.take_refresh());
  EXPECT_FALSE(packets.congested());
}

TEST(Controls, AStreamTakingOverAnIdStopsTheOldOne) {
  StreamFixture f;
  auto [old_packets, old_commands] = make_stream(f.controls, f.queue.first, 2, nullptr);
  auto [new_packets, new_commands] = make_stream(f.controls, f.queue.first, 2, nullptr);
  EXPECT_TRUE(old_packets.stopped());
  EXPECT_EQ(old_commands.recv_for(5s), std::nullopt);
  EXPECT_FALSE(new_packets.stopped());
  EXPECT_EQ(f.controls->size(), 1u);
}

TEST(Controls, FullCommandQueueLosesCommandsSilently) {
  StreamFixture f;
  auto [packets, commands] = make_stream(f.controls, f.queue.first, 1, nullptr);
  for (std::size_t i = 0; i < kCommandCapacity + 5; ++i)
    f.controls->offer(1, command::Keyframe{});
  std::size_t got = 0;
  while (commands.try_recv())
    ++got;
  EXPECT_EQ(got, kCommandCapacity);
}

TEST(Packets, SendNeverWaitsAndReportsFullOrClosed) {
  StreamFixture f;
  auto [packets, commands] = make_stream(f.controls, f.queue.first, 3, nullptr);
  const auto now = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < kEventQueueCapacity; ++i) {
    ASSERT_EQ(packets.send({1, 2}, i, now, i == 0), PacketSend::kSent);
  }
  EXPECT_EQ(packets.send({1}, 99, now, false), PacketSend::kFull);
  auto first = f.queue.second.recv();
  ASSERT_TRUE(first);
  const auto& packet = std::get<event::Packet>(first->event);
  EXPECT_EQ(packet.stream, 3u);
  EXPECT_TRUE(packet.keyframe);
  EXPECT_EQ(first->payload, (Bytes{1, 2}));
  f.queue.second.close();
  EXPECT_EQ(packets.send({1}, 100, now, false), PacketSend::kClosed);
}

TEST(Packets, EndRemovesEntryAndReportsEndedWithCaptureFlag) {
  for (bool capture : {true, false}) {
    StreamFixture f;
    auto [packets, commands] = make_stream(f.controls, f.queue.first, 4, nullptr);
    packets.end(Error("no frames").context("read the screen"), capture);
    EXPECT_FALSE(f.controls->contains(4));
    EXPECT_EQ(commands.recv_for(5s), std::nullopt);  // every sender gone: at once
    auto ended = f.queue.second.try_recv();
    ASSERT_TRUE(ended);
    EXPECT_EQ(std::get<event::Ended>(ended->event),
              (event::Ended{4, "read the screen: no frames", capture}));
  }
}

TEST(Packets, CapturedAtIsWallClockLessAge) {
  using namespace std::chrono;
  const steady_clock::time_point now{seconds(1000)};
  struct Case {
    steady_clock::duration age;
    system_clock::duration wall;
    std::uint64_t want;
  };
  const Case cases[] = {
      {milliseconds(5), seconds(10), 10'000'000 - 5'000},
      {seconds(0), seconds(10), 10'000'000},
      {seconds(11), seconds(10), 0},                // older than the epoch
      {milliseconds(-3), seconds(10), 10'000'000},  // from the future: now
      {seconds(0), seconds(-1), 0},                 // wall clock before 1970
  };
  for (const auto& c : cases) {
    EXPECT_EQ(captured_at(now - c.age, now, system_clock::time_point(c.wall)), c.want);
  }
}

TEST(ScreenshotEvent, PictureLargerThanAMessageIsAnErrorWithoutPayload) {
  Capture capture;
  capture.frame = 3;
  auto fits = screenshot_event(3, capture, Bytes(kPartLimit, 1));
  EXPECT_EQ(std::get<event::Screenshot>(fits.event).capture, capture);
  EXPECT_EQ(fits.payload.size(), kPartLimit);

  auto over = screenshot_event(4, capture, Bytes(kPartLimit + 1, 1));
  const auto& shot = std::get<event::Screenshot>(over.event);
  EXPECT_EQ(shot.capture, std::nullopt);
  EXPECT_EQ(shot.error,
            "a 33554433-byte screenshot exceeds the 32 MiB limit of a message; ask "
            "for a smaller size or region");
  EXPECT_TRUE(over.payload.empty());
}

}  // namespace
}  // namespace vornalith::bridge
