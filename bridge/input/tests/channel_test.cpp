#include "bridge/input/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace vornalith::bridge {
namespace {

TEST(ThreadChannel, BoundedTrySendAndOrder) {
  auto [tx, rx] = thread_channel<int>(2);
  EXPECT_EQ(tx.try_send(1), TrySend::kSent);
  EXPECT_EQ(tx.try_send(2), TrySend::kSent);
  int kept = 3;
  EXPECT_EQ(tx.try_send(kept), TrySend::kFull);
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_EQ(tx.try_send(kept), TrySend::kSent);
  EXPECT_EQ(rx.recv(), 2);
  EXPECT_EQ(rx.recv(), 3);
  std::optional<int> out;
  EXPECT_EQ(rx.recv_until(std::chrono::steady_clock::now(), out), Recv::kTimedOut);
}

TEST(ThreadChannel, ClosesWhenEverySenderIsGoneAfterDraining) {
  auto [tx, rx] = thread_channel<int>(4);
  auto tx2 = tx;
  tx.try_send(7);
  tx.reset();
  std::optional<int> out;
  EXPECT_EQ(rx.recv_until(std::chrono::steady_clock::now(), out), Recv::kItem);
  EXPECT_EQ(rx.recv_until(std::chrono::steady_clock::now(), out), Recv::kTimedOut)
      << "one sender is left";
  tx2.reset();
  EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(ThreadChannel, BlockedSenderWakesForRoomAndForTheReceiverGoing) {
  {
    auto [tx, rx] = thread_channel<int>(1);
    tx.try_send(1);
    std::thread t([&] { EXPECT_TRUE(tx.send(2)); });
    EXPECT_EQ(rx.recv(), 1);
    EXPECT_EQ(rx.recv(), 2);
    t.join();
  }
  {
    auto [tx, rx] = thread_channel<int>(1);
    tx.try_send(1);
    std::thread t([&] { EXPECT_FALSE(tx.send(2)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    rx.close();
    t.join();
    EXPECT_EQ(tx.try_send(3), TrySend::kClosed);
  }
}

TEST(ThreadChannel, HandOverRunsInTheReceiversPlaceOnlyWhenItIdlesWithNothingQueued) {
  using namespace std::chrono_literals;
  auto [tx, rx] = thread_channel<int>(8);
  std::vector<int> handed;
  auto consume = [&](int& item) {
    handed.push_back(item);
    return true;
  };
  // Nothing taken, nothing queued: done here.
  ASSERT_TRUE(tx.hand_over(1, consume));
  EXPECT_EQ(handed, std::vector<int>{1});
  EXPECT_EQ(rx.size(), 0u);
  // Something queued: the item goes behind it.
  ASSERT_EQ(tx.try_send(2), TrySend::kSent);
  ASSERT_TRUE(tx.hand_over(3, consume));
  EXPECT_EQ(rx.size(), 2u);
  EXPECT_EQ(rx.recv(), 2);
  // The receiver holds an item it has not finished: queued even though the queue is empty.
  ASSERT_TRUE(tx.hand_over(4, consume));
  EXPECT_EQ(handed, std::vector<int>{1});
  EXPECT_EQ(rx.recv(), 3);
  EXPECT_EQ(rx.recv(), 4);

  // The receiver waits: the hand-over runs, and what is sent meanwhile waits for it to end.
  std::atomic<int> got{0};
  std::thread receiver([&rx = rx, &got] { got = rx.recv().value_or(-1); });
  std::this_thread::sleep_for(20ms);
  std::atomic<bool> release{false};
  std::thread hander([&tx = tx, &release, &handed] {
    (void)tx.hand_over(5, [&](int& item) {
      while (!release)
        std::this_thread::yield();
      handed.push_back(item);
      return true;
    });
  });
  std::this_thread::sleep_for(20ms);
  ASSERT_EQ(tx.try_send(6), TrySend::kSent);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(got, 0) << "the receiver took an item during a hand-over";
  release = true;
  hander.join();
  receiver.join();
  EXPECT_EQ(handed, (std::vector<int>{1, 5}));
  EXPECT_EQ(got, 6);
}

TEST(ThreadChannel, AFailedHandOverClosesTheChannel) {
  auto [tx, rx] = thread_channel<int>(4);
  EXPECT_FALSE(tx.hand_over(1, [](int&) { return false; }));
  EXPECT_EQ(tx.try_send(2), TrySend::kClosed);
  EXPECT_EQ(rx.recv(), std::nullopt);
}

}  // namespace
}  // namespace vornalith::bridge
