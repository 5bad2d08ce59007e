// Bounded queue throughput across threads: rt's queue, driven by coroutines on the runtime, against
// a mutex-and-condition-variable queue driven by one thread per producer and consumer. Both move
// the same number of items through a queue of the same capacity, with the same producer count and
// as many OS threads.
//
// And the cost of one hand-over and its answer between two tasks on a two-worker runtime, as a
// plain receive, as a Select wait with idle branches beside the queue, and under a time limit:
// what a request and its reply pay per wait in a session's loops.
#include "rt/notify.hpp"
#include "rt/queue.hpp"
#include "rt/runtime.hpp"
#include "rt/select.hpp"
#include "rt/task_set.hpp"
#include "rt/time_limit.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t kCapacity = 128;
constexpr std::int64_t kItemsPerRound = 200'000;

class MutexQueue {
 public:
  explicit MutexQueue(std::size_t capacity) : capacity_(capacity) {}

  void send(std::int64_t v) {
    std::unique_lock lock(mutex_);
    not_full_.wait(lock, [&] { return items_.size() < capacity_; });
    items_.push_back(v);
    lock.unlock();
    not_empty_.notify_one();
  }

  // nullopt once closed and drained.
  std::optional<std::int64_t> recv() {
    std::unique_lock lock(mutex_);
    not_empty_.wait(lock, [&] { return !items_.empty() || closed_; });
    if (items_.empty()) return std::nullopt;
    auto v = items_.front();
    items_.pop_front();
    lock.unlock();
    not_full_.notify_one();
    return v;
  }

  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    not_empty_.notify_all();
  }

 private:
  std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::deque<std::int64_t> items_;
  bool closed_ = false;
};

void BM_MutexCondvarQueue(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  const std::int64_t per_producer = kItemsPerRound / producers;
  for (auto _ : state) {
    MutexQueue queue(kCapacity);
    std::int64_t sum = 0;
    std::thread consumer([&] {
      while (auto v = queue.recv())
        sum += *v;
    });
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
      threads.emplace_back([&] {
        for (std::int64_t i = 0; i < per_producer; ++i)
          queue.send(1);
      });
    }
    for (auto& t : threads)
      t.join();
    queue.close();
    consumer.join();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * per_producer * producers);
}

boost::asio::awaitable<void> produce(vornalith::rt::Sender<std::int64_t> tx, std::int64_t items) {
  for (std::int64_t i = 0; i < items; ++i) {
    if (tx.try_send(1) != vornalith::rt::SendResult::kSent) co_await tx.send(1);
  }
}

boost::asio::awaitable<std::int64_t> consume(vornalith::rt::Receiver<std::int64_t> rx) {
  std::int64_t sum = 0;
  while (auto v = co_await rx.recv())
    sum += *v;
  co_return sum;
}

void BM_RtQueue(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  const std::int64_t per_producer = kItemsPerRound / producers;
  // As many OS threads as the other queue uses: one per producer and one for the consumer.
  vornalith::rt::Runtime runtime(producers + 1);
  for (auto _ : state) {
    auto round = [&]() -> boost::asio::awaitable<std::int64_t> {
      auto ex = runtime.executor();
      auto [tx, rx] = vornalith::rt::channel<std::int64_t>(kCapacity);
      auto consumer = vornalith::rt::spawn_task(ex, consume(std::move(rx)));
      vornalith::rt::TaskSet tasks(ex);
      for (int p = 0; p < producers; ++p)
        tasks.spawn(produce(tx, per_producer));
      { auto gone = std::move(tx); }
      co_await tasks.join_all();
      co_return co_await consumer.join();
    };
    benchmark::DoNotOptimize(runtime.block_on(round()));
  }
  state.SetItemsProcessed(state.iterations() * per_producer * producers);
}

constexpr std::int64_t kExchangesPerRound = 20'000;
constexpr std::size_t kRuntimeThreads = 2;

// How the answering task waits for the next item.
enum class Wait { kRecv, kSelect, kWithin };

// Answers every item of `in` on `out`, waiting as `wait` says; `branches` counts the queue too.
boost::asio::awaitable<void> answer(vornalith::rt::Receiver<std::int64_t> in,
                                    vornalith::rt::Sender<std::int64_t> out, Wait wait,
                                    std::size_t branches) {
  namespace rt = vornalith::rt;
  rt::Notify idle;
  rt::Select<std::optional<std::int64_t>, void, void, void, void, void> select(
      rt::Losers::kAbandon);
  for (;;) {
    std::optional<std::int64_t> item;
    if (wait == Wait::kRecv) {
      item = co_await in.recv();
    } else if (wait == Wait::kWithin) {
      item = co_await rt::within(in.recv(), std::chrono::seconds(60));
    } else {
      auto ready = co_await select.wait(
          [&] { return in.recv(); }, rt::when(branches > 1, [&] { return idle.notified(); }),
          rt::when(branches > 2, [&] { return idle.notified(); }),
          rt::when(branches > 3, [&] { return idle.notified(); }),
          rt::when(branches > 4, [&] { return idle.notified(); }),
          rt::when(branches > 5, [&] { return idle.notified(); }));
      item = std::get<0>(std::move(ready));
    }
    if (!item) co_return;
    (void)out.try_send(*item);
  }
}

void exchanges(benchmark::State& state, Wait wait) {
  namespace rt = vornalith::rt;
  const auto branches = static_cast<std::size_t>(state.range(0));
  rt::Runtime runtime(kRuntimeThreads);
  for (auto _ : state) {
    auto round = [&]() -> boost::asio::awaitable<std::int64_t> {
      auto ex = runtime.executor();
      auto there = rt::channel<std::int64_t>(1);
      auto back = rt::channel<std::int64_t>(1);
      auto peer = rt::spawn_task(
          ex, answer(std::move(there.second), std::move(back.first), wait, branches));
      std::int64_t sum = 0;
      for (std::int64_t i = 0; i < kExchangesPerRound; ++i) {
        (void)there.first.try_send(1);
        sum += (co_await back.second.recv()).value_or(0);
      }
      { auto gone = std::move(there.first); }
      co_await peer.join();
      co_return sum;
    };
    benchmark::DoNotOptimize(runtime.block_on(round()));
  }
  state.SetItemsProcessed(state.iterations() * kExchangesPerRound);
}

void BM_ExchangeRecv(benchmark::State& state) {
  exchanges(state, Wait::kRecv);
}
void BM_ExchangeSelect(benchmark::State& state) {
  exchanges(state, Wait::kSelect);
}
void BM_ExchangeWithin(benchmark::State& state) {
  exchanges(state, Wait::kWithin);
}

BENCHMARK(BM_MutexCondvarQueue)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RtQueue)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExchangeRecv)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExchangeSelect)->Arg(2)->Arg(6)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExchangeWithin)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
