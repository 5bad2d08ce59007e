#include "bridge/input/channel.hpp"

#include <gtest/gtest.h>

#include <thread>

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

}  // namespace
}  // namespace vornalith::bridge
