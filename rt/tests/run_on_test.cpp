#include "rt/run_on.hpp"

#include "rt/queue.hpp"
#include "rt/runtime.hpp"
#include "rt/strand.hpp"
#include "rt/task_set.hpp"

#include "rt/tests/loop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace vornalith::rt {
namespace {

using testing::Loop;

// Takes one item on the strand it runs on.
boost::asio::awaitable<int> take(Receiver<int>& rx) {
  auto v = co_await rx.recv();
  co_return v.value_or(-1);
}

boost::asio::awaitable<int> take_on(boost::asio::any_io_executor strand, Receiver<int>& rx) {
  co_return co_await run_on(strand, take(rx));
}

TEST(RunOn, GivesTheValueOrTheFailure) {
  Loop loop;
  auto strand = make_strand(loop.executor());
  auto [tx, rx] = channel<int>(1);
  auto waiting = loop.start(take_on(strand, rx));
  EXPECT_TRUE(waiting->running());
  ASSERT_EQ(tx.try_send(7), SendResult::kSent);
  loop.settle();
  ASSERT_TRUE(waiting->done);
  EXPECT_EQ(waiting->value, 7);

  auto fails = []() -> boost::asio::awaitable<void> {
    throw std::runtime_error("broken");
    co_return;
  };
  auto failed = loop.start(run_on(strand, fails()));
  ASSERT_TRUE(failed->done);
  EXPECT_THROW(std::rethrow_exception(failed->error), std::runtime_error);
}

TEST(RunOn, CancellingTheCallerCancelsTheOperationOnItsStrand) {
  Loop loop;
  auto strand = make_strand(loop.executor());
  auto [tx, rx] = channel<int>(1);
  auto waiting = loop.start(take_on(strand, rx));
  waiting->cancel();
  loop.settle();
  ASSERT_TRUE(waiting->done);
  EXPECT_TRUE(waiting->aborted());
  // The cancelled wait took nothing.
  ASSERT_EQ(tx.try_send(3), SendResult::kSent);
  EXPECT_EQ(rx.try_recv(), 3);
}

// The caller is cancelled when its operation has just completed: the operation's end is queued on
// the strand ahead of the cancellation. The caller resumes, and its slot lets go of the
// cancellation handler, before the cancellation reaches the strand; that late cancellation must
// find nothing freed and do nothing.
TEST(RunOn, ACancellationThatArrivesAfterTheEndIsDropped) {
  for (int round = 0; round < 100; ++round) {
    Loop loop;
    auto strand = make_strand(loop.executor());
    auto [tx, rx] = channel<int>(1);
    auto waiting = loop.start(take_on(strand, rx));
    ASSERT_TRUE(waiting->running());
    ASSERT_EQ(tx.try_send(round), SendResult::kSent);
    waiting->cancel();
    loop.settle();
    ASSERT_TRUE(waiting->done);
    // Either outcome is sound: the value, or the cancellation if it was seen first.
    if (!waiting->error) {
      EXPECT_EQ(waiting->value, round);
    } else {
      EXPECT_TRUE(waiting->aborted());
    }
  }
}

// The same race on a runtime of several threads: tasks that wait on another strand are aborted
// as their operation ends, over and over.
TEST(RunOn, TasksAbortedAsTheirOperationEndsOnSeveralThreads) {
  constexpr int kRounds = 2000;
  Runtime runtime(4);
  auto strand = make_strand(runtime.executor());
  std::atomic<int> ended = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto [tx, rx] = channel<int>(1);
    auto waits = [](boost::asio::any_io_executor strand, Receiver<int> rx,
                    std::atomic<int>& ended) -> boost::asio::awaitable<void> {
      struct Count {
        std::atomic<int>& ended;
        ~Count() { ++ended; }
      } count{ended};
      (void)co_await run_on(strand, take(rx));
    };
    auto task = spawn_task(runtime.executor(), waits(strand, std::move(rx), ended));
    (void)tx.try_send(round);
    task.abort();
  }
  for (int i = 0; i < 500 && ended.load() < kRounds; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(ended.load(), kRounds);
}

}  // namespace
}  // namespace vornalith::rt
