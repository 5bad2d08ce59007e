#include "rt/oneshot.hpp"
#include "rt/watch.hpp"

#include "rt/tests/loop.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace vornalith::rt {
namespace {

using testing::Loop;

TEST(Oneshot, ValueSentBeforeOrAfterTheReceiverWaits) {
  for (bool wait_first : {false, true}) {
    Loop loop;
    auto [tx, rx] = oneshot<std::string>();
    std::shared_ptr<testing::Outcome<std::optional<std::string>>> got;
    if (wait_first) got = loop.start(rx.recv());
    ASSERT_TRUE(std::move(tx).send(std::string("reply")));
    if (!wait_first) got = loop.start(rx.recv());
    loop.settle();
    EXPECT_EQ(got->value, std::optional<std::string>("reply")) << wait_first;
  }
}

TEST(Oneshot, SenderDroppedUnansweredEndsTheWait) {
  Loop loop;
  auto [tx, rx] = oneshot<int>();
  auto got = loop.start(rx.recv());
  EXPECT_TRUE(got->running());
  { auto gone = std::move(tx); }
  loop.settle();
  ASSERT_TRUE(got->value);
  EXPECT_FALSE(*got->value);
}

TEST(Oneshot, SenderSeesTheReceiverGoAndKeepsItsValue) {
  for (bool drop : {false, true}) {
    Loop loop;
    auto [tx, rx] = oneshot<std::unique_ptr<int>>();
    auto closed = loop.start(tx.closed());
    EXPECT_FALSE(tx.is_closed());
    if (drop) {
      auto gone = std::move(rx);
    } else {
      rx.close();
    }
    loop.settle();
    EXPECT_TRUE(closed->done && !closed->error);
    EXPECT_TRUE(tx.is_closed());
    auto value = std::make_unique<int>(1);
    EXPECT_FALSE(std::move(tx).send(std::move(value)));
    EXPECT_TRUE(value);
  }
}

TEST(Oneshot, CancelledReceiveLeavesTheValueForTheNextOne) {
  Loop loop;
  auto [tx, rx] = oneshot<int>();
  auto first = loop.start(rx.recv());
  first->cancel();
  loop.settle();
  EXPECT_TRUE(first->aborted());
  ASSERT_TRUE(std::move(tx).send(3));
  EXPECT_EQ(rx.try_recv(), 3);
}

TEST(Watch, WatchersSeeTheLastValueOnce) {
  Loop loop;
  auto [tx, rx] = watch(0);
  auto other = tx.subscribe();
  auto a = loop.start(rx.changed());
  auto b = loop.start(other.changed());
  EXPECT_TRUE(a->running() && b->running());
  tx.send(1);
  tx.send(2);
  loop.settle();
  EXPECT_EQ(a->value, true);
  EXPECT_EQ(b->value, true);
  EXPECT_EQ(rx.borrow(), 2);
  EXPECT_FALSE(rx.has_changed()) << "changed() marks the newest version seen";

  auto again = loop.start(rx.changed());
  EXPECT_TRUE(again->running());
  tx.send(2);  // Equal values still notify.
  loop.settle();
  EXPECT_EQ(again->value, true);
}

TEST(Watch, AllSendersGoneEndsWaitsAfterTheLastChangeIsSeen) {
  Loop loop;
  auto [tx, rx] = watch(std::string("open"));
  auto late = rx;
  auto copy = tx;
  auto waiting = loop.start(rx.changed());
  { auto gone = std::move(tx); }
  loop.settle();
  EXPECT_TRUE(waiting->running()) << "one sender is left";
  copy.send("closed");
  { auto gone = std::move(copy); }
  loop.settle();
  EXPECT_EQ(waiting->value, true);

  EXPECT_EQ(loop.start(rx.changed())->value, false);
  // A receiver that has not seen the last value gets it before the end.
  EXPECT_EQ(loop.start(late.changed())->value, true);
  EXPECT_EQ(late.borrow_and_update(), "closed");
  EXPECT_EQ(loop.start(late.changed())->value, false);
}

TEST(Watch, CancelledWaitMarksNothingSeen) {
  Loop loop;
  auto [tx, rx] = watch(false);
  auto cancelled = loop.start(rx.changed());
  cancelled->cancel();
  loop.settle();
  EXPECT_TRUE(cancelled->aborted());
  tx.send(true);
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(loop.start(rx.changed())->value, true);
  EXPECT_TRUE(rx.borrow());
}

}  // namespace
}  // namespace vornalith::rt
