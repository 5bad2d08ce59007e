#include "rt/notify.hpp"
#include "rt/semaphore.hpp"

#include "rt/tests/loop.hpp"

#include <gtest/gtest.h>

namespace vornalith::rt {
namespace {

using testing::Loop;

TEST(Semaphore, LargeRequestAtTheHeadHoldsBackSmallerLaterOnes) {
  Loop loop;
  Semaphore budget(10);
  auto held = budget.try_acquire(8);
  ASSERT_TRUE(held);
  auto big = loop.start(budget.acquire(6));
  auto small = loop.start(budget.acquire(1));
  EXPECT_TRUE(big->running());
  EXPECT_TRUE(small->running()) << "2 permits are free, but an earlier waiter comes first";
  EXPECT_FALSE(budget.try_acquire(1)) << "try_acquire must not overtake waiters";

  held.reset();
  loop.settle();
  ASSERT_TRUE(big->value && small->value);
  EXPECT_EQ(big->value->count(), 6u);
  EXPECT_EQ(small->value->count(), 1u);
  EXPECT_EQ(budget.available(), 3u);
  big->value.reset();
  small->value.reset();
  EXPECT_EQ(budget.available(), 10u);
}

TEST(Semaphore, CancelledHeadLetsTheNextWaiterIn) {
  Loop loop;
  Semaphore budget(4);
  auto held = budget.try_acquire(3);
  auto head = loop.start(budget.acquire(4));
  auto next = loop.start(budget.acquire(1));
  EXPECT_TRUE(next->running());
  head->cancel();
  loop.settle();
  EXPECT_TRUE(head->aborted());
  ASSERT_TRUE(next->value);
  EXPECT_EQ(budget.available(), 0u);
  EXPECT_EQ(budget.waiters(), 0u);
}

TEST(Semaphore, AcquireCancelledAfterTheGrantStillReturnsItsPermits) {
  Loop loop;
  Semaphore budget(2);
  auto held = budget.try_acquire(2);
  auto waiting = loop.start(budget.acquire(2));
  held.reset();  // Grants the waiter.
  waiting->cancel();
  loop.settle();
  ASSERT_TRUE(waiting->value) << "granted before the cancellation arrived";
  EXPECT_EQ(budget.available(), 0u);
  waiting.reset();
  EXPECT_EQ(budget.available(), 2u);
}

TEST(Semaphore, PermitsMoveForgetAndGrow) {
  Semaphore budget(3);
  auto a = budget.try_acquire(2);
  SemaphorePermit b = std::move(*a);
  a.reset();
  EXPECT_EQ(budget.available(), 1u);
  b.forget();
  EXPECT_EQ(budget.available(), 1u);
  budget.add_permits(4);
  EXPECT_EQ(budget.available(), 5u);
  EXPECT_TRUE(budget.try_acquire(0));
}

TEST(Notify, NotifyOneStoresOnePermitNotifyWaitersStoresNone) {
  Loop loop;
  Notify notify;
  notify.notify_waiters();
  auto first = loop.start(notify.notified());
  EXPECT_TRUE(first->running()) << "notify_waiters() with nobody waiting stores nothing";

  notify.notify_one();
  loop.settle();
  EXPECT_TRUE(first->done && !first->error);

  notify.notify_one();
  notify.notify_one();
  EXPECT_TRUE(loop.start(notify.notified())->done);
  EXPECT_TRUE(loop.start(notify.notified())->running()) << "permits do not add up";
}

TEST(Notify, WakesWaitersInOrderAndCancelledOnesTakeNothing) {
  Loop loop;
  Notify notify;
  auto a = loop.start(notify.notified());
  auto b = loop.start(notify.notified());
  auto c = loop.start(notify.notified());
  a->cancel();
  loop.settle();
  EXPECT_TRUE(a->aborted());
  notify.notify_one();
  loop.settle();
  EXPECT_TRUE(b->done && !b->error);
  EXPECT_TRUE(c->running());
  auto d = loop.start(notify.notified());
  notify.notify_waiters();
  loop.settle();
  EXPECT_TRUE(c->done && d->done);
}

}  // namespace
}  // namespace vornalith::rt
