#include "rt/select.hpp"

#include "rt/notify.hpp"
#include "rt/queue.hpp"
#include "rt/semaphore.hpp"
#include "rt/time_limit.hpp"
#include "rt/timer.hpp"

#include "rt/tests/loop.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <functional>
#include <set>
#include <stdexcept>
#include <vector>

namespace vornalith::rt {
namespace {

using namespace std::chrono_literals;
using testing::Loop;

boost::asio::awaitable<int> ready(int v) {
  co_return v;
}
boost::asio::awaitable<int> fails() {
  throw std::runtime_error("branch failed");
  co_return 0;
}

TEST(Select, ResultsTakenByLosingBranchesComeNextAndNothingIsLost) {
  Loop loop;
  auto [tx_a, rx_a] = channel<int>(8);
  auto [tx_b, rx_b] = channel<int>(8);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(tx_a.try_send(i), SendResult::kSent);
    ASSERT_EQ(tx_b.try_send(10 + i), SendResult::kSent);
  }
  auto body = [](Receiver<int>& a, Receiver<int>& b) -> boost::asio::awaitable<std::vector<int>> {
    Select<std::optional<int>, std::optional<int>> select;
    std::vector<int> got;
    for (int i = 0; i < 6; ++i) {
      auto r = co_await select.wait([&] { return a.recv(); }, [&] { return b.recv(); });
      got.push_back(r.index() == 0 ? *std::get<0>(r) : *std::get<1>(r));
    }
    co_return got;
  };
  auto got = loop.start(body(rx_a, rx_b));
  ASSERT_TRUE(got->value);
  std::vector<int> a, b;
  for (int v : *got->value)
    (v < 10 ? a : b).push_back(v);
  EXPECT_EQ(a, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(b, (std::vector<int>{10, 11, 12}));
}

TEST(Select, StartsFromARandomBranch) {
  Loop loop;
  std::set<std::size_t> first_picks;
  for (int i = 0; i < 64 && first_picks.size() < 3; ++i) {
    auto pick = [](Loop&) -> boost::asio::awaitable<std::size_t> {
      Select<int, int, int> select;
      auto r = co_await select.wait([] { return ready(0); }, [] { return ready(1); },
                                    [] { return ready(2); });
      co_return r.index();
    };
    first_picks.insert(*loop.start(pick(loop))->value);
  }
  EXPECT_EQ(first_picks.size(), 3u) << "with every branch ready, each must get its turn first";
}

TEST(Select, SkippedAndDisabledBranchesAreNotStarted) {
  Loop loop;
  auto [tx_a, rx_a] = channel<int>(2);
  auto [tx_b, rx_b] = channel<int>(2);
  ASSERT_EQ(tx_a.try_send(1), SendResult::kSent);
  ASSERT_EQ(tx_b.try_send(2), SendResult::kSent);
  auto body = [](Receiver<int>& a, Receiver<int>& b) -> boost::asio::awaitable<std::size_t> {
    Select<std::optional<int>, std::optional<int>> select;
    auto r = co_await select.wait(when(false, [&] { return a.recv(); }), [&] { return b.recv(); });
    EXPECT_EQ(std::get<1>(r), 2);
    select.disable(1);
    r = co_await select.wait([&] { return a.recv(); }, [&] { return b.recv(); });
    co_return r.index();
  };
  auto got = loop.start(body(rx_a, rx_b));
  EXPECT_EQ(got->value, 0u);
  EXPECT_EQ(rx_b.size(), 0u);
}

TEST(Select, CancellingTheCallerCancelsEveryBranchAndTakesNothing) {
  Loop loop;
  auto [tx_a, rx_a] = channel<int>(2);
  auto [tx_b, rx_b] = channel<int>(2);
  auto body = [](Receiver<int>& a, Receiver<int>& b) -> boost::asio::awaitable<void> {
    Select<std::optional<int>, std::optional<int>> select;
    co_await select.wait([&] { return a.recv(); }, [&] { return b.recv(); });
  };
  auto waiting = loop.start(body(rx_a, rx_b));
  EXPECT_TRUE(waiting->running());
  waiting->cancel();
  loop.settle();
  EXPECT_TRUE(waiting->aborted());
  ASSERT_EQ(tx_a.try_send(1), SendResult::kSent);
  ASSERT_EQ(tx_b.try_send(2), SendResult::kSent);
  EXPECT_EQ(rx_a.try_recv(), 1);
  EXPECT_EQ(rx_b.try_recv(), 2);
}

TEST(Select, BranchFailureIsItsResultAndAnEmptyWaitIsAnError) {
  Loop loop;
  auto body = []() -> boost::asio::awaitable<void> {
    Select<int> select;
    co_await select.wait([] { return fails(); });
  };
  auto failed = loop.start(body());
  ASSERT_TRUE(failed->error);
  EXPECT_THROW(std::rethrow_exception(failed->error), std::runtime_error);

  auto none = []() -> boost::asio::awaitable<void> {
    Select<int> select;
    co_await select.wait(when(false, [] { return ready(1); }));
  };
  auto empty = loop.start(none());
  ASSERT_TRUE(empty->error);
  EXPECT_THROW(std::rethrow_exception(empty->error), std::invalid_argument);
}

TEST(Select, AsioOrAgainstATimerCancelsAReceiveCleanly) {
  using namespace boost::asio::experimental::awaitable_operators;
  Loop loop;
  auto [tx, rx] = channel<int>(1);
  auto race = [](Receiver<int>& rx) -> boost::asio::awaitable<std::size_t> {
    auto r = co_await (rx.recv() || sleep_for(1ms));
    co_return r.index();
  };
  auto got = loop.start(race(rx));
  loop.run();
  EXPECT_EQ(got->value, 1u);
  ASSERT_EQ(tx.try_send(4), SendResult::kSent);
  EXPECT_EQ(tx.try_send(5), SendResult::kFull) << "the cancelled receive must hold no capacity";
  EXPECT_EQ(rx.try_recv(), 4);
}

// How a losing branch ended: resumed after its wait, resumed by an exception, or destroyed.
struct Trace {
  bool resumed = false;
  bool caught = false;
  bool destroyed = false;
};

struct MarksDestroyed {
  Trace* trace;
  ~MarksDestroyed() { trace->destroyed = true; }
};

boost::asio::awaitable<void> traced(Trace& trace, std::function<boost::asio::awaitable<void>()> wait) {
  MarksDestroyed guard{&trace};
  try {
    co_await wait();
    trace.resumed = true;
  } catch (...) {
    trace.caught = true;
    throw;
  }
}

// Races `loser` against a receive that wins once `win` has an item.
boost::asio::awaitable<std::size_t> lose_to(Losers losers, Receiver<int>& win,
                                            boost::asio::awaitable<void> loser) {
  Select<std::optional<int>, void> select(losers);
  auto r = co_await select.wait([&] { return win.recv(); }, [&] { return std::move(loser); });
  co_return r.index();
}

TEST(Select, AbandonedLosersThrowNothingAndLeaveTheirPrimitivesClean) {
  struct Primitives {
    Sender<int> tx;
    Receiver<int> rx;
    Semaphore semaphore{1};
    std::optional<SemaphorePermit> held;
    Notify notify;
  };
  struct Case {
    const char* name;
    std::function<boost::asio::awaitable<void>(Primitives&)> wait;
    // Whether the primitive is as if the abandoned wait had never been.
    std::function<bool(Primitives&, Loop&)> clean;
  };
  const Case cases[] = {
      {"queue receive",
       [](Primitives& p) -> boost::asio::awaitable<void> { co_await p.rx.recv(); },
       [](Primitives& p, Loop&) {
         return p.tx.try_send(4) == SendResult::kSent && p.tx.try_send(5) == SendResult::kFull &&
                p.rx.try_recv() == 4;
       }},
      {"semaphore",
       [](Primitives& p) -> boost::asio::awaitable<void> { co_await p.semaphore.acquire(); },
       [](Primitives& p, Loop&) {
         p.held.reset();
         return p.semaphore.available() == 1 && p.semaphore.waiters() == 0;
       }},
      {"notify",
       [](Primitives& p) -> boost::asio::awaitable<void> { co_await p.notify.notified(); },
       [](Primitives& p, Loop& loop) {
         p.notify.notify_one();
         return !loop.start(p.notify.notified())->running();
       }},
      {"sleep",
       [](Primitives&) -> boost::asio::awaitable<void> { co_await sleep_for(std::chrono::hours(1)); },
       [](Primitives&, Loop& loop) {
         // No timer is left to keep the loop busy.
         loop.io().restart();
         loop.io().run_for(100ms);
         return loop.io().stopped();
       }},
  };
  for (const Case& c : cases) {
    for (Losers losers : {Losers::kCancel, Losers::kAbandon}) {
      SCOPED_TRACE(std::string(c.name) + (losers == Losers::kAbandon ? " abandoned" : " cancelled"));
      Loop loop;
      auto [win_tx, win_rx] = channel<int>(1);
      auto [tx, rx] = channel<int>(1);
      Primitives p{std::move(tx), std::move(rx)};
      p.held = p.semaphore.try_acquire();
      Trace trace;
      auto raced = loop.start(lose_to(losers, win_rx, traced(trace, [&] { return c.wait(p); })));
      ASSERT_TRUE(raced->running());
      ASSERT_EQ(win_tx.try_send(1), SendResult::kSent);
      loop.settle();
      EXPECT_EQ(raced->value, 0u);
      EXPECT_TRUE(trace.destroyed);
      EXPECT_FALSE(trace.resumed);
      EXPECT_EQ(trace.caught, losers == Losers::kCancel);
      EXPECT_TRUE(c.clean(p, loop));
    }
  }
}

// with_timeout cancels the loser and within abandons it; their outcomes are the same.
using Limited = boost::asio::awaitable<std::optional<int>> (*)(
    boost::asio::awaitable<std::optional<int>>, std::chrono::milliseconds);
const std::pair<const char*, Limited> kLimits[] = {
    {"with_timeout", &with_timeout<std::optional<int>, std::chrono::milliseconds::rep, std::milli>},
    {"within", &within<std::optional<int>, std::chrono::milliseconds::rep, std::milli>},
};

TEST(WithTimeout, ExpiryStopsTheOperationWhichTakesNothing) {
  for (auto [name, limited] : kLimits) {
    SCOPED_TRACE(name);
    Loop loop;
    auto [tx, rx] = channel<int>(1);
    auto got = loop.start(limited(rx.recv(), 1ms));
    loop.run();
    ASSERT_TRUE(got->error);
    try {
      std::rethrow_exception(got->error);
    } catch (const boost::system::system_error& e) {
      EXPECT_EQ(e.code(), boost::asio::error::timed_out);
    }
    ASSERT_EQ(tx.try_send(4), SendResult::kSent);
    EXPECT_EQ(rx.try_recv(), 4);
  }
}

TEST(WithTimeout, TheOperationsResultWinsOverAnExpiredLimit) {
  for (auto [name, limited] : kLimits) {
    SCOPED_TRACE(name);
    Loop loop;
    auto [tx, rx] = channel<int>(1);
    ASSERT_EQ(tx.try_send(4), SendResult::kSent);
    // Both finish at once; the item must not be dropped for the time-out.
    auto got = loop.start(limited(rx.recv(), 0ms));
    loop.run();
    EXPECT_EQ(got->value, std::optional<int>(4));
  }
}

TEST(WithTimeout, FinishingFirstStopsTheTimer) {
  for (auto [name, limited] : kLimits) {
    SCOPED_TRACE(name);
    Loop loop;
    auto [tx, rx] = channel<int>(1);
    auto got = loop.start(limited(rx.recv(), std::chrono::hours(1)));
    ASSERT_EQ(tx.try_send(4), SendResult::kSent);
    loop.run();  // Would wait an hour if the timer were left running.
    EXPECT_EQ(got->value, std::optional<int>(4));
  }
}

TEST(TickSchedule, MissedTicksBurstOrSkip) {
  using Clock = TickSchedule::Clock;
  const Clock::time_point t0{};
  constexpr auto kPeriod = 10ms;
  struct Case {
    MissedTicks missed;
    std::vector<Clock::duration> observed_at;  // When each tick is taken.
    std::vector<Clock::duration> due;          // What each tick reports.
    Clock::duration next_due;
  };
  const Case cases[] = {
      // On time: 0, 10, 20.
      {MissedTicks::kBurst, {0ms, 10ms, 20ms}, {0ms, 10ms, 20ms}, 30ms},
      // 35 ms late: the missed ticks fire at once, one after another.
      {MissedTicks::kBurst, {0ms, 35ms, 35ms, 35ms}, {0ms, 10ms, 20ms, 30ms}, 40ms},
      // 35 ms late: one tick at once, then back on the 10 ms grid.
      {MissedTicks::kSkip, {0ms, 35ms}, {0ms, 10ms}, 40ms},
      {MissedTicks::kSkip, {0ms, 40ms}, {0ms, 10ms}, 50ms},
  };
  for (const auto& c : cases) {
    TickSchedule schedule(t0, kPeriod, c.missed);
    for (std::size_t i = 0; i < c.observed_at.size(); ++i) {
      EXPECT_EQ(schedule.take(t0 + c.observed_at[i]), t0 + c.due[i]) << i;
    }
    EXPECT_EQ(schedule.due(), t0 + c.next_due);
  }
}

TEST(Interval, FirstTickIsImmediate) {
  Loop loop;
  Interval ticker(loop.executor(), std::chrono::hours(1));
  auto first = loop.start(ticker.tick());
  EXPECT_TRUE(first->done && !first->error);
  auto second = loop.start(ticker.tick());
  EXPECT_TRUE(second->running());
  second->cancel();
  loop.run();
  EXPECT_TRUE(second->aborted());
}

}  // namespace
}  // namespace vornalith::rt
