#include "rt/queue.hpp"

#include "rt/tests/loop.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

namespace vornalith::rt {
namespace {

using testing::Loop;
using Item = std::unique_ptr<int>;

Item item(int v) {
  return std::make_unique<int>(v);
}

template <class T>
boost::asio::awaitable<std::vector<int>> drain(Receiver<T>& rx) {
  std::vector<int> got;
  while (auto v = co_await rx.recv())
    got.push_back(**v);
  co_return got;
}

TEST(Queue, TrySendTellsFullFromClosedAndKeepsTheValue) {
  enum class Setup { kFull, kClosed, kReceiverGone, kFullAndClosed };
  struct Case {
    Setup setup;
    SendResult want;
  };
  for (auto c : {Case{Setup::kFull, SendResult::kFull}, Case{Setup::kClosed, SendResult::kClosed},
                 Case{Setup::kReceiverGone, SendResult::kClosed},
                 Case{Setup::kFullAndClosed, SendResult::kClosed}}) {
    auto [tx, rx] = channel<Item>(1);
    if (c.setup == Setup::kFull || c.setup == Setup::kFullAndClosed) {
      ASSERT_EQ(tx.try_send(item(1)), SendResult::kSent);
    }
    if (c.setup == Setup::kClosed || c.setup == Setup::kFullAndClosed) rx.close();
    if (c.setup == Setup::kReceiverGone) {
      auto gone = std::move(rx);
    }
    Item value = item(7);
    EXPECT_EQ(tx.try_send(std::move(value)), c.want) << static_cast<int>(c.setup);
    ASSERT_TRUE(value) << "a refused value must stay with the caller";
    EXPECT_EQ(*value, 7);
  }
}

TEST(Queue, ReceiverCloseStillDeliversQueuedItemsAndWakesWaitingSenders) {
  Loop loop;
  auto [tx, rx] = channel<Item>(2);
  ASSERT_EQ(tx.try_send(item(1)), SendResult::kSent);
  ASSERT_EQ(tx.try_send(item(2)), SendResult::kSent);
  auto waiting = loop.start(tx.send(item(3)));
  ASSERT_TRUE(waiting->running());

  rx.close();
  loop.settle();
  ASSERT_TRUE(waiting->done);
  EXPECT_EQ(waiting->value, false);
  EXPECT_TRUE(tx.is_closed());
  EXPECT_EQ(tx.try_send(item(4)), SendResult::kClosed);

  auto got = loop.start(drain(rx));
  EXPECT_EQ(got->value, (std::vector<int>{1, 2}));
}

TEST(Queue, EndsOnlyWhenEverySenderAndPermitIsGone) {
  Loop loop;
  auto [tx, rx] = channel<Item>(4);
  auto copy = tx;
  ASSERT_EQ(tx.try_send(item(1)), SendResult::kSent);
  auto permit = loop.start(tx.reserve());
  ASSERT_TRUE(permit->value && *permit->value);
  { auto gone = std::move(tx); }
  { auto gone = std::move(copy); }

  auto got = loop.start(drain(rx));
  EXPECT_TRUE(got->running()) << "an unused permit keeps the queue open";
  std::move(**permit->value).send(item(2));
  permit->value.reset();
  loop.settle();
  ASSERT_TRUE(got->done);
  EXPECT_EQ(got->value, (std::vector<int>{1, 2}));
}

TEST(Queue, WaitingSendersAreServedInOrderAndTrySendDoesNotOvertake) {
  Loop loop;
  auto [tx, rx] = channel<Item>(1);
  ASSERT_EQ(tx.try_send(item(0)), SendResult::kSent);
  auto first = loop.start(tx.send(item(1)));
  auto second = loop.start(tx.send(item(2)));
  ASSERT_TRUE(first->running() && second->running());

  auto v = rx.try_recv();
  ASSERT_TRUE(v);
  // The freed slot already belongs to the first waiter.
  EXPECT_EQ(tx.try_send(item(9)), SendResult::kFull);
  loop.settle();
  EXPECT_EQ(first->value, true);
  EXPECT_TRUE(second->running());

  std::vector<int> got{**v};
  for (int i = 0; i < 2; ++i) {
    auto next = loop.start(rx.recv());
    got.push_back(***next->value);
  }
  EXPECT_EQ(second->value, true);
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2}));
}

TEST(Queue, SenderSeesTheReceiverGo) {
  for (bool drop : {false, true}) {
    Loop loop;
    auto [tx, rx] = channel<int>(1);
    auto closed = loop.start(tx.closed());
    EXPECT_TRUE(closed->running());
    EXPECT_FALSE(tx.is_closed());
    if (drop) {
      auto gone = std::move(rx);
    } else {
      rx.close();
    }
    loop.settle();
    EXPECT_TRUE(closed->done && !closed->error) << drop;
    EXPECT_TRUE(tx.is_closed());
  }
}

TEST(Queue, PendingReceiveEndsWhenTheLastSenderGoes) {
  Loop loop;
  auto [tx, rx] = channel<int>(1);
  auto got = loop.start(rx.recv());
  EXPECT_TRUE(got->running());
  { auto gone = std::move(tx); }
  loop.settle();
  ASSERT_TRUE(got->value);
  EXPECT_FALSE(*got->value);
}

TEST(Queue, CancelledReceiveTakesNothing) {
  Loop loop;
  auto [tx, rx] = channel<Item>(1);
  auto first = loop.start(rx.recv());
  first->cancel();
  loop.settle();
  EXPECT_TRUE(first->aborted());

  // The cancelled wait must not hold the capacity or swallow the next item.
  ASSERT_EQ(tx.try_send(item(5)), SendResult::kSent);
  EXPECT_EQ(tx.try_send(item(6)), SendResult::kFull);
  auto second = loop.start(rx.recv());
  EXPECT_EQ(***second->value, 5);
}

TEST(Queue, ReceiveCancelledAfterTheItemWasHandedOverKeepsTheItem) {
  Loop loop;
  auto [tx, rx] = channel<Item>(1);
  auto got = loop.start(rx.recv());
  ASSERT_EQ(tx.try_send(item(5)), SendResult::kSent);
  got->cancel();  // Arrives after the hand-over, before the receiver resumed.
  loop.settle();
  ASSERT_TRUE(got->value) << "the item was taken, so the receive must report it";
  EXPECT_EQ(***got->value, 5);
}

TEST(Queue, CancelledSendDeliversNothingAndFreesItsTurn) {
  Loop loop;
  auto [tx, rx] = channel<Item>(1);
  ASSERT_EQ(tx.try_send(item(1)), SendResult::kSent);
  auto cancelled = loop.start(tx.send(item(2)));
  auto later = loop.start(tx.send(item(3)));
  cancelled->cancel();
  loop.settle();
  EXPECT_TRUE(cancelled->aborted());

  EXPECT_EQ(**rx.try_recv(), 1);
  loop.settle();
  EXPECT_EQ(later->value, true);
  EXPECT_EQ(**rx.try_recv(), 3);
  EXPECT_FALSE(rx.try_recv());
  EXPECT_EQ(tx.try_send(item(4)), SendResult::kSent);
}

TEST(Queue, SendCancelledAfterItsSlotWasGrantedDelivers) {
  Loop loop;
  auto [tx, rx] = channel<Item>(1);
  ASSERT_EQ(tx.try_send(item(1)), SendResult::kSent);
  auto send = loop.start(tx.send(item(2)));
  EXPECT_EQ(**rx.try_recv(), 1);  // Grants the slot to the waiting send.
  send->cancel();
  loop.settle();
  EXPECT_EQ(send->value, true);
  EXPECT_EQ(**rx.try_recv(), 2);
}

TEST(Queue, DroppedPermitFreesItsSlotForTheNextSender) {
  Loop loop;
  auto [tx, rx] = channel<int>(1);
  auto permit = loop.start(tx.reserve());
  ASSERT_TRUE(*permit->value);
  auto waiting = loop.start(tx.send(2));
  EXPECT_TRUE(waiting->running());
  permit->value.reset();
  loop.settle();
  EXPECT_EQ(waiting->value, true);
  EXPECT_EQ(rx.try_recv(), 2);
}

TEST(Queue, ReserveAfterCloseReportsClosed) {
  Loop loop;
  auto [tx, rx] = channel<int>(1);
  rx.close();
  auto permit = loop.start(tx.reserve());
  ASSERT_TRUE(permit->value);
  EXPECT_FALSE(*permit->value);
}

TEST(Queue, UnboundedSendsNeverWaitAndFailOnlyAfterClose) {
  Loop loop;
  auto [tx, rx] = unbounded_channel<Item>();
  for (int i = 0; i < 1000; ++i)
    ASSERT_TRUE(tx.send(item(i)));
  rx.close();
  Item refused = item(-1);
  EXPECT_FALSE(tx.send(std::move(refused)));
  EXPECT_TRUE(refused);
  { auto gone = std::move(tx); }
  auto got = loop.start(drain(rx));
  ASSERT_EQ(got->value->size(), 1000u);
  EXPECT_EQ(got->value->back(), 999);
}

TEST(Queue, WaitsStillPendingAreDestroyedWithTheirContext) {
  auto token = std::make_shared<int>(0);
  auto [tx, rx] = channel<int>(1);
  {
    Loop loop;
    auto holds = [](Receiver<int>& rx,
                    [[maybe_unused]] std::shared_ptr<int> token) -> boost::asio::awaitable<void> {
      co_await rx.recv();
    };
    auto waiting = loop.start(holds(rx, token));
    EXPECT_EQ(token.use_count(), 2);
  }
  EXPECT_EQ(token.use_count(), 1) << "the suspended coroutine must not outlive its io_context";
  EXPECT_EQ(tx.try_send(1), SendResult::kSent);
}

}  // namespace
}  // namespace vornalith::rt
