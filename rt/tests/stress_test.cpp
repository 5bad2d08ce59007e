// Many tasks across threads hammer the primitives while waits are cancelled at random; every item
// and permit must be accounted for exactly. Built and run under ThreadSanitizer in CI.
#include "rt/queue.hpp"
#include "rt/runtime.hpp"
#include "rt/select.hpp"
#include "rt/semaphore.hpp"
#include "rt/task_set.hpp"
#include "rt/timer.hpp"
#include "rt/watch.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>
#include <vector>

namespace vornalith::rt {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kThreads = 4;
#if defined(VORNALITH_SANITIZE_BUILD)
constexpr int kScale = 1;
#else
constexpr int kScale = 4;
#endif

bool timed_out(const boost::system::system_error& e) {
  return e.code() == boost::asio::error::timed_out;
}

// A short random limit: often shorter than the wait, so cancellations land at every await point.
std::chrono::microseconds jitter(std::minstd_rand& rng) {
  return std::chrono::microseconds(std::uniform_int_distribution<int>(0, 40)(rng));
}

struct Stamp {
  int producer;
  int seq;
};

boost::asio::awaitable<void> produce(Sender<Stamp> tx, int producer, int items,
                                     std::atomic<std::int64_t>& delivered) {
  std::minstd_rand rng(producer);
  for (int seq = 0; seq < items; ++seq) {
    bool sent = false;
    switch (rng() % 3) {
      case 0:
        sent = tx.try_send(Stamp{producer, seq}) == SendResult::kSent;
        break;
      case 1:
        try {
          sent = co_await with_timeout(tx.send(Stamp{producer, seq}), jitter(rng));
        } catch (const boost::system::system_error& e) {
          if (!timed_out(e)) throw;
        }
        break;
      default:
        sent = co_await tx.send(Stamp{producer, seq});
        break;
    }
    if (sent) delivered.fetch_add(1, std::memory_order_relaxed);
  }
}

// Receives until the queue ends, through plain, timed and selected receives. Checks that each
// producer's items arrive in the order they were sent.
boost::asio::awaitable<void> consume(Receiver<Stamp> rx, int producers,
                                     std::atomic<std::int64_t>& received, int seed) {
  std::minstd_rand rng(seed);
  std::vector<int> last(producers, -1);
  Select<std::optional<Stamp>, void> select;
  for (;;) {
    std::optional<Stamp> got;
    // An item the select kept from an earlier wait is older than anything still queued.
    if (auto kept = select.take_branch(0)) {
      got = std::get<0>(*kept);
      if (!got) break;
    } else
      switch (rng() % 3) {
        case 0:
          got = co_await rx.recv();
          break;
        case 1:
          try {
            got = co_await with_timeout(rx.recv(), jitter(rng));
          } catch (const boost::system::system_error& e) {
            if (!timed_out(e)) throw;
            continue;
          }
          break;
        default: {
          auto r = co_await select.wait([&] { return rx.recv(); },
                                        [&] { return sleep_for(jitter(rng)); });
          if (r.index() == 1) continue;
          got = std::get<0>(r);
          break;
        }
      }
    if (!got) break;
    EXPECT_GT(got->seq, last[got->producer]) << "producer " << got->producer;
    last[got->producer] = got->seq;
    received.fetch_add(1, std::memory_order_relaxed);
  }
}

TEST(Stress, QueueCountsBalanceUnderRandomCancellation) {
  constexpr int kQueues = 2;
  constexpr int kProducers = 4;
  constexpr int kCapacity = 4;
  const int items = 500 * kScale;
  Runtime runtime(kThreads);
  std::atomic<std::int64_t> delivered{0};
  std::atomic<std::int64_t> received{0};
  auto main = [&]() -> boost::asio::awaitable<void> {
    auto ex = runtime.executor();
    TaskSet consumers(ex);
    TaskSet producers(ex);
    for (int q = 0; q < kQueues; ++q) {
      auto [tx, rx] = channel<Stamp>(kCapacity);
      consumers.spawn(consume(std::move(rx), kProducers, received, 100 + q));
      for (int p = 0; p < kProducers; ++p)
        producers.spawn(produce(tx, p, items, delivered));
    }
    co_await producers.join_all();
    co_await consumers.join_all();
  };
  runtime.block_on(main());
  EXPECT_EQ(delivered.load(), received.load());
  EXPECT_GT(delivered.load(), 0);
}

TEST(Stress, SemaphoreNeverOverGrantsAndLeaksNoPermit) {
  constexpr std::size_t kPermits = 16;
  constexpr int kTasks = 32;
  const int rounds = 100 * kScale;
  Runtime runtime(kThreads);
  Semaphore semaphore(kPermits);
  std::atomic<std::int64_t> in_use{0};
  std::atomic<std::int64_t> peak{0};
  std::atomic<std::int64_t> granted{0};
  auto worker = [&](int seed) -> boost::asio::awaitable<void> {
    std::minstd_rand rng(seed);
    auto ex = co_await boost::asio::this_coro::executor;
    for (int i = 0; i < rounds; ++i) {
      std::size_t n = 1 + rng() % 8;
      std::optional<SemaphorePermit> permit;
      try {
        permit = co_await with_timeout(semaphore.acquire(n), jitter(rng));
      } catch (const boost::system::system_error& e) {
        if (!timed_out(e)) throw;
        continue;
      }
      auto now = in_use.fetch_add(static_cast<std::int64_t>(n)) + static_cast<std::int64_t>(n);
      auto seen = peak.load();
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {
      }
      granted.fetch_add(1);
      co_await boost::asio::post(ex, boost::asio::use_awaitable);
      in_use.fetch_sub(n);
    }
  };
  auto main = [&]() -> boost::asio::awaitable<void> {
    TaskSet tasks(runtime.executor());
    for (int t = 0; t < kTasks; ++t)
      tasks.spawn(worker(t));
    co_await tasks.join_all();
  };
  runtime.block_on(main());
  EXPECT_LE(peak.load(), static_cast<std::int64_t>(kPermits));
  EXPECT_GT(granted.load(), 0);
  EXPECT_EQ(semaphore.available(), kPermits);
  EXPECT_EQ(semaphore.waiters(), 0u);
}

TEST(Stress, WatchersAlwaysEndOnTheLastValue) {
  constexpr int kWatchers = 8;
  const int values = 200 * kScale;
  Runtime runtime(kThreads);
  auto [tx, rx] = watch(0);
  std::atomic<int> finished_on_last{0};
  auto watcher = [&](WatchReceiver<int> rx, int seed) -> boost::asio::awaitable<void> {
    std::minstd_rand rng(seed);
    for (;;) {
      try {
        if (!co_await with_timeout(rx.changed(), jitter(rng))) break;
      } catch (const boost::system::system_error& e) {
        if (!timed_out(e)) throw;
      }
    }
    if (rx.borrow_and_update() == values) finished_on_last.fetch_add(1);
  };
  auto main = [&, tx = std::move(tx)]() mutable -> boost::asio::awaitable<void> {
    auto ex = runtime.executor();
    TaskSet tasks(ex);
    for (int w = 0; w < kWatchers; ++w)
      tasks.spawn(watcher(tx.subscribe(), w));
    for (int v = 1; v <= values; ++v) {
      tx.send(v);
      if (v % 8 == 0) co_await boost::asio::post(ex, boost::asio::use_awaitable);
    }
    { auto gone = std::move(tx); }
    co_await tasks.join_all();
  };
  runtime.block_on(main());
  EXPECT_EQ(finished_on_last.load(), kWatchers);
}

TEST(Stress, AbortingTaskSetsMidFlightLosesNothing) {
  constexpr int kRounds = 20;
  constexpr int kSenders = 6;
  Runtime runtime(kThreads);
  std::int64_t sent_total = 0;
  std::int64_t received_total = 0;
  auto main = [&]() -> boost::asio::awaitable<void> {
    auto ex = runtime.executor();
    for (int round = 0; round < kRounds; ++round) {
      auto [tx, rx] = channel<int>(2);
      std::atomic<std::int64_t> sent{0};
      TaskSet senders(ex);
      for (int s = 0; s < kSenders; ++s) {
        senders.spawn(
            [](Sender<int> tx, std::atomic<std::int64_t>& sent) -> boost::asio::awaitable<void> {
              for (;;) {
                if (co_await tx.send(1)) sent.fetch_add(1);
              }
            }(tx, sent));
      }
      { auto gone = std::move(tx); }
      std::int64_t received = 0;
      for (int i = 0; i < 50; ++i)
        received += (co_await rx.recv()).value_or(0);
      co_await senders.shutdown();
      while (auto v = co_await rx.recv())
        received += *v;
      sent_total += sent.load();
      received_total += received;
    }
  };
  runtime.block_on(main());
  EXPECT_EQ(sent_total, received_total);
}

}  // namespace
}  // namespace vornalith::rt
