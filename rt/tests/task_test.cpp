#include "rt/runtime.hpp"
#include "rt/task_set.hpp"

#include "rt/queue.hpp"

#include "rt/tests/loop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vornalith::rt {
namespace {

using testing::Loop;

boost::asio::awaitable<int> next_item(Receiver<int>& rx) {
  auto v = co_await rx.recv();
  co_return v.value_or(-1);
}

boost::asio::awaitable<int> throws() {
  throw std::runtime_error("broken");
  co_return 0;
}

TEST(Task, JoinGivesTheValueOrTheFailure) {
  Loop loop;
  auto [tx, rx] = channel<int>(1);
  auto task = spawn_task(loop.executor(), next_item(rx));
  loop.settle();
  EXPECT_FALSE(task.is_finished());
  ASSERT_EQ(tx.try_send(8), SendResult::kSent);
  EXPECT_EQ(loop.start(task.join())->value, 8);
  EXPECT_TRUE(task.is_finished());

  auto failing = spawn_task(loop.executor(), throws());
  auto joined = loop.start(failing.join());
  ASSERT_TRUE(joined->error);
  EXPECT_THROW(std::rethrow_exception(joined->error), std::runtime_error);
}

TEST(Task, AbortEndsAWaitingTaskWithoutTakingItsItem) {
  Loop loop;
  auto [tx, rx] = channel<int>(1);
  auto task = spawn_task(loop.executor(), next_item(rx));
  loop.settle();
  task.abort();
  auto joined = loop.start(task.join());
  EXPECT_TRUE(joined->aborted());
  ASSERT_EQ(tx.try_send(8), SendResult::kSent);
  EXPECT_EQ(rx.try_recv(), 8);
}

TEST(Task, DroppingTheHandleAbortsUnlessDetached) {
  Loop loop;
  auto [tx, rx] = channel<int>(1);
  auto [done_tx, done_rx] = channel<int>(2);
  auto forward = [](Receiver<int>& rx, Sender<int> out) -> boost::asio::awaitable<void> {
    auto v = co_await rx.recv();
    (void)out.try_send(v.value_or(-1));
  };
  { auto dropped = spawn_task(loop.executor(), forward(rx, done_tx)); }
  loop.settle();
  ASSERT_EQ(tx.try_send(5), SendResult::kSent);
  loop.settle();
  EXPECT_EQ(rx.size(), 1u) << "the aborted task must not take the item";

  spawn_task(loop.executor(), forward(rx, done_tx)).detach();
  loop.settle();
  EXPECT_EQ(done_rx.try_recv(), 5);
}

TEST(TaskSet, ShutdownAbortsEveryTaskAndWaitsForItsEnd) {
  Loop loop;
  std::vector<std::string> failures;
  TaskSet tasks(loop.executor(), [&](std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      failures.push_back(x.what());
    }
  });
  auto [tx, rx] = channel<int>(1);
  auto blocked = [](Sender<int> tx) -> boost::asio::awaitable<void> {
    co_await tx.closed();  // Never happens while the test holds the receiver.
  };
  auto failing = []() -> boost::asio::awaitable<void> { co_await throws(); };
  for (int i = 0; i < 3; ++i)
    tasks.spawn(blocked(tx));
  tasks.spawn(failing());
  loop.settle();
  EXPECT_EQ(tasks.size(), 3u);
  EXPECT_EQ(failures, std::vector<std::string>{"broken"});

  auto joined = loop.start(tasks.join_all());
  EXPECT_TRUE(joined->running());
  auto shut = loop.start(tasks.shutdown());
  loop.settle();
  EXPECT_TRUE(shut->done && !shut->error);
  EXPECT_TRUE(joined->done && !joined->error);
  EXPECT_EQ(tasks.size(), 0u);
  EXPECT_EQ(failures.size(), 1u) << "aborted tasks are not failures";
}

TEST(Runtime, BlockOnRunsOnTheWorkersAndReportsFailures) {
  Runtime runtime(2);
  EXPECT_EQ(runtime.threads(), 2u);
  auto main = [](boost::asio::any_io_executor ex) -> boost::asio::awaitable<int> {
    auto [tx, rx] = channel<int>(1);
    std::atomic<int> failed{0};
    spawn(
        ex, []() -> boost::asio::awaitable<void> { co_await throws(); }(),
        [&failed](std::exception_ptr) { ++failed; });
    auto producer = spawn_task(ex, [](Sender<int> tx) -> boost::asio::awaitable<void> {
      for (int i = 1; i <= 100; ++i)
        co_await tx.send(i);
    }(std::move(tx)));
    int sum = 0;
    while (auto v = co_await rx.recv())
      sum += *v;
    co_await producer.join();
    while (failed.load() == 0)
      co_await boost::asio::post(ex, boost::asio::use_awaitable);
    co_return sum;
  };
  EXPECT_EQ(runtime.block_on(main(runtime.executor())), 5050);
  EXPECT_THROW(runtime.block_on(throws()), std::runtime_error);
}

// A waker on another thread must be done with the waiting runtime's context by the time the woken
// task can run: the runtime may be destroyed as soon as its block_on has returned.
TEST(Runtime, CanEndRightAfterAWakeFromAnotherThread) {
  constexpr int kRounds = 300;
  auto take = [](Receiver<int> rx) -> boost::asio::awaitable<int> {
    auto item = co_await rx.recv();
    co_return item.value_or(-1);
  };
  for (int round = 0; round < kRounds; ++round) {
    auto [tx, rx] = channel<int>(1);
    std::thread waker;
    {
      Runtime runtime(1);
      waker = std::thread([tx = std::move(tx), round]() { (void)tx.try_send(round); });
      EXPECT_EQ(runtime.block_on(take(std::move(rx))), round);
    }
    waker.join();
  }
}

}  // namespace
}  // namespace vornalith::rt
