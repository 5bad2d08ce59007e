#include "bridge/capture/frames.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

extern "C" {
#include <libavutil/buffer.h>
}

namespace vornalith::capture {
namespace {

using Clock = std::chrono::steady_clock;

VideoFrame make_frame(float changed, int tag = 0) {
  auto pic = new_picture(AV_PIX_FMT_BGR0, 16, 8);
  EXPECT_TRUE(pic.ok());
  pic.value()->pts = tag;
  return VideoFrame{Clock::now(), std::move(pic).value(), changed, false};
}

Wait poll(FrameReceiver& rx, bool take = true) {
  return rx.wait(take, Clock::now());
}

TEST(Mailbox, ChangedSharesOfSkippedFramesAddUpAndCap) {
  struct Case {
    std::vector<float> sent;
    float delivered;
  };
  const Case cases[] = {{{0.3f, 0.4f}, 0.7f}, {{0.5f, 0.5f, 0.5f}, 1.0f}, {{0.25f}, 0.25f}};
  for (const auto& c : cases) {
    auto [tx, rx] = mailbox();
    for (std::size_t i = 0; i < c.sent.size(); ++i) {
      EXPECT_FALSE(tx.try_send(make_frame(c.sent[i], static_cast<int>(i))));
    }
    Wait w = poll(rx);
    ASSERT_TRUE(w.ready());
    EXPECT_FLOAT_EQ(w.frame->changed, c.delivered);
    EXPECT_EQ(w.frame->picture->pts, static_cast<int>(c.sent.size() - 1)) << "newest frame wins";
    EXPECT_EQ(poll(rx).kind, Wait::Kind::kTimedOut);
  }
}

TEST(Mailbox, ReplacedFrameIsReleasedAtOnce) {
  auto [tx, rx] = mailbox();
  VideoFrame first = make_frame(0.3f);
  AVBufferRef* watch = av_buffer_ref(first.picture->buf[0]);
  ASSERT_EQ(av_buffer_get_ref_count(watch), 2);
  tx.try_send(std::move(first));
  tx.try_send(make_frame(0.4f));
  EXPECT_EQ(av_buffer_get_ref_count(watch), 1) << "the untaken frame's buffers were kept";
  av_buffer_unref(&watch);
}

TEST(Mailbox, ClosingAndFailures) {
  {  // receiver gone: the frame comes back as refused and is released
    auto [tx, rx] = mailbox();
    rx.release();
    VideoFrame f = make_frame(1.0f);
    AVBufferRef* watch = av_buffer_ref(f.picture->buf[0]);
    EXPECT_TRUE(tx.try_send(std::move(f)));
    EXPECT_EQ(av_buffer_get_ref_count(watch), 1);
    av_buffer_unref(&watch);
  }
  {  // the first failure text wins, and stays
    auto [tx, rx] = mailbox();
    tx.fail("first");
    tx.fail("second");
    for (int i = 0; i < 2; ++i) {
      Wait w = poll(rx);
      ASSERT_TRUE(w.closed());
      EXPECT_EQ(w.error, "first");
    }
    EXPECT_TRUE(tx.try_send(make_frame(1.0f)));
  }
  {  // a sender released without failing: closed, no text
    auto [tx, rx] = mailbox();
    tx.release();
    Wait w = poll(rx);
    ASSERT_TRUE(w.closed());
    EXPECT_FALSE(w.error.has_value());
  }
  {  // a frame stored before the close is still delivered first
    auto [tx, rx] = mailbox();
    tx.try_send(make_frame(0.5f));
    tx.fail("gone");
    EXPECT_TRUE(poll(rx).ready());
    EXPECT_TRUE(poll(rx).closed());
  }
}

TEST(Mailbox, WakeUps) {
  {  // several wake-ups before a wait count as one
    auto [tx, rx] = mailbox();
    Waker waker = rx.waker();
    waker.wake();
    waker.wake();
    EXPECT_EQ(poll(rx).kind, Wait::Kind::kWoken);
    EXPECT_EQ(poll(rx).kind, Wait::Kind::kTimedOut);
  }
  {  // a pending frame comes before the wake-up
    auto [tx, rx] = mailbox();
    tx.try_send(make_frame(1.0f));
    rx.waker().wake();
    EXPECT_TRUE(poll(rx).ready());
    EXPECT_EQ(poll(rx).kind, Wait::Kind::kWoken);
  }
  {  // a waker outlives the receiver harmlessly
    Waker waker;
    {
      auto [tx, rx] = mailbox();
      waker = rx.waker();
    }
    waker.wake();
  }
}

TEST(Mailbox, NonTakingWaitLeavesTheFrameAndBlocksUntilWoken) {
  auto [tx, rx] = mailbox();
  tx.try_send(make_frame(1.0f));
  EXPECT_EQ(rx.wait(false, Clock::now() + std::chrono::milliseconds(20)).kind,
            Wait::Kind::kTimedOut);
  Waker waker = rx.waker();
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    waker.wake();
  });
  EXPECT_EQ(rx.wait(false, std::nullopt).kind, Wait::Kind::kWoken);
  t.join();
  EXPECT_TRUE(poll(rx).ready());
}

TEST(Mailbox, SlowConsumerOnlySeesTheNewestFrame) {
  auto [tx, rx] = mailbox();
  constexpr int kFrames = 2000;
  std::atomic<bool> done{false};
  std::thread producer([&, tx = std::move(tx)]() mutable {
    for (int i = 0; i < kFrames; ++i)
      tx.try_send(make_frame(0.001f, i));
    done = true;
  });
  int taken = 0;
  std::int64_t last = -1;
  for (;;) {
    Wait w = rx.wait(true, std::nullopt);
    if (w.closed()) break;
    ASSERT_TRUE(w.ready());
    EXPECT_GT(w.frame->picture->pts, last) << "frames arrive in order";
    last = w.frame->picture->pts;
    ++taken;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  producer.join();
  EXPECT_EQ(last, kFrames - 1);
  EXPECT_LT(taken, kFrames);
}

TEST(Mailbox, SharingReferencesTheSameBuffers) {
  VideoFrame f = make_frame(0.5f);
  f.pointer = true;
  auto copy = f.share();
  ASSERT_TRUE(copy.ok());
  EXPECT_EQ(copy.value().picture->data[0], f.picture->data[0]);
  EXPECT_EQ(av_buffer_get_ref_count(f.picture->buf[0]), 2);
  EXPECT_EQ(copy.value().changed, 0.5f);
  EXPECT_TRUE(copy.value().pointer);
  copy.value().picture.reset();
  EXPECT_EQ(av_buffer_get_ref_count(f.picture->buf[0]), 1);
}

}  // namespace
}  // namespace vornalith::capture

namespace vornalith::capture {
namespace {

TEST(PicturePool, ReusesBuffersAndLaysOutEveryPlane) {
  struct Case {
    AVPixelFormat format;
    int width, height;
  };
  for (const Case& c : {Case{AV_PIX_FMT_BGR0, 1921, 17}, Case{AV_PIX_FMT_NV12, 1280, 720},
                        Case{AV_PIX_FMT_RGBA, 3, 3}}) {
    Picture outliving;
    {
      PicturePool pool(c.format, c.width, c.height);
      auto a = pool.get();
      ASSERT_TRUE(a.ok());
      EXPECT_EQ(a.value()->width, c.width);
      EXPECT_EQ(a.value()->format, c.format);
      // Every plane is writable to its end (the sanitizers check the bounds).
      auto reference = new_picture(c.format, c.width, c.height);
      for (int p = 0; p < 4 && reference.value()->data[p]; ++p) {
        ASSERT_NE(a.value()->data[p], nullptr);
        EXPECT_EQ(a.value()->linesize[p] % kPictureAlign, 0);
        const int rows =
            p == 0 ? c.height : (c.format == AV_PIX_FMT_NV12 ? c.height / 2 : c.height);
        std::memset(a.value()->data[p], 0x5a,
                    static_cast<std::size_t>(a.value()->linesize[p]) * rows);
      }
      const std::uint8_t* first = a.value()->data[0];
      a.value().reset();
      auto b = pool.get();
      EXPECT_EQ(b.value()->data[0], first) << "a released buffer is reused";
      outliving = std::move(b).value();
    }
    outliving->data[0][0] = 1;  // the buffer outlives its pool
  }
}

}  // namespace
}  // namespace vornalith::capture
