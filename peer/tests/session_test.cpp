// Two sessions in one process over UDP sockets on loopback, signalled by passing the offer, the
// answer and the candidates across directly.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "peer/tests/session_pair.hpp"
#include "rt/task_set.hpp"

namespace vornalith::peer {
namespace {

using namespace std::chrono_literals;
using testing::connect;
using testing::Pair;

#ifdef VORNALITH_SANITIZE_BUILD
constexpr std::size_t kStreamBytes = 8 * 1024 * 1024;
#else
constexpr std::size_t kStreamBytes = 100 * 1024 * 1024;
#endif
// Bounds a whole test body that never finishes; loopback takes seconds at most.
constexpr auto kTestLimit = 60s;

// Labels as a vector, outside any co_await (GCC 12 rejects a braced list there).
template <class... S>
std::vector<std::string> names(S... s) {
  return {std::string(s)...};
}

template <class T>
T run(boost::asio::awaitable<T> body) {
  rt::Runtime runtime(4);
  return runtime.block_on(rt::with_timeout(std::move(body), kTestLimit));
}

TEST(Session, StreamCarriesBytesWhoseDigestMatches) {
  run([]() -> boost::asio::awaitable<bool> {
    auto p = co_await connect(names("bulk"));
    auto a_open = co_await p.a.open("bulk");
    auto b_open = co_await p.b.open("bulk");
    ChannelStream sender(*p.a.session, a_open.id, std::move(*a_open.received));
    ChannelStream receiver(*p.b.session, b_open.id, std::move(*b_open.received));
    auto executor = co_await boost::asio::this_coro::executor;
    auto reading = rt::spawn_task(executor, testing::receive_pattern(receiver, kStreamBytes));
    auto sent = co_await testing::send_pattern(sender, kStreamBytes);
    auto received = co_await reading.join();
    EXPECT_EQ(received.first, kStreamBytes);
    EXPECT_EQ(received.second, sent);
    p.a.session->close();
    p.b.session->close();
    co_return true;
  }());
}

// While one channel has four times the write budget waiting, small messages on another channel
// still get through, in order, and the bulk writers beyond the budget wait for it.
TEST(Session, ControlMessagesPassWhileAnotherChannelSaturates) {
  run([]() -> boost::asio::awaitable<bool> {
    auto p = co_await connect(names("bulk", "control"), names("control"));
    auto bulk = co_await p.a.open("bulk");
    auto control = co_await p.a.open("control");
    auto b_bulk = co_await p.b.open("bulk");
    auto executor = co_await boost::asio::this_coro::executor;
    ChannelStream receiver(*p.b.session, b_bulk.id, std::move(*b_bulk.received));
    constexpr std::size_t kBulkWrites = 4 * kWriteBudget / kMaxMessageSize;
    auto draining =
        rt::spawn_task(executor, testing::receive_pattern(receiver, kBulkWrites * kMaxMessageSize));
    Session a = *p.a.session;
    std::vector<rt::Task<WriteOutcome>> writes;
    for (std::size_t i = 0; i < kBulkWrites; ++i) {
      std::vector<std::uint8_t> message(kMaxMessageSize, 7);
      writes.push_back(rt::spawn_task(executor, a.write(bulk.id, std::move(message), true)));
    }
    std::size_t saturated = 0;
    constexpr int kControl = 8;
    for (int i = 0; i < kControl; ++i) {
      if (a.budget_available() < kMaxMessageSize) ++saturated;
      std::string text = "control " + std::to_string(i);
      std::vector<std::uint8_t> bytes(text.begin(), text.end());
      auto outcome = co_await a.write(control.id, std::move(bytes), false);
      EXPECT_FALSE(outcome) << outcome->text;
      auto got = co_await p.b.messages->recv();
      EXPECT_TRUE(got);
      if (!got) break;
      EXPECT_EQ(std::string(got->bytes.begin(), got->bytes.end()), text);
      EXPECT_FALSE(got->binary);
    }
    // The budget was taken when the control messages started: bulk writers were held back by it.
    EXPECT_GT(saturated, 0u);
    for (auto& w : writes) {
      auto outcome = co_await w.join();
      EXPECT_FALSE(outcome) << outcome->text;
    }
    auto received = co_await draining.join();
    EXPECT_EQ(received.first, kBulkWrites * kMaxMessageSize);
    EXPECT_EQ(a.budget_available(), kWriteBudget);
    a.close();
    p.b.session->close();
    co_return true;
  }());
}

TEST(Session, MessageSizeLimitsAndEmptyMessages) {
  run([]() -> boost::asio::awaitable<bool> {
    auto p = co_await connect(names("m"), names("m"));
    auto open = co_await p.a.open("m");
    Session a = *p.a.session;
    auto too_long = co_await a.write(open.id, std::vector<std::uint8_t>(kMaxMessageSize + 1), true);
    EXPECT_EQ(too_long, peer::too_long());
    EXPECT_EQ(a.budget_available(), kWriteBudget);
    EXPECT_FALSE(co_await a.write(open.id, std::vector<std::uint8_t>(kMaxMessageSize, 1), true));
    EXPECT_FALSE(co_await a.write(open.id, std::vector<std::uint8_t>(), true));
    auto first = co_await p.b.messages->recv();
    auto second = co_await p.b.messages->recv();
    EXPECT_TRUE(first && second);
    if (first && second) {
      EXPECT_EQ(first->bytes.size(), kMaxMessageSize);
      EXPECT_TRUE(second->bytes.empty());
    }
    EXPECT_EQ(a.budget_available(), kWriteBudget);
    a.close();
    p.b.session->close();
    co_return true;
  }());
}

TEST(Session, AfterCloseHandlesFailAndEventsEnd) {
  run([]() -> boost::asio::awaitable<bool> {
    auto p = co_await connect(names("m"));
    auto open = co_await p.a.open("m");
    Session a = *p.a.session;
    a.close();
    co_await a.closed();
    EXPECT_EQ(co_await p.a.ended->recv(), std::optional<bool>(true));
    EXPECT_EQ(co_await a.write(open.id, std::vector<std::uint8_t>(3, 1), true), closed());
    bool ended = false;
    try {
      co_await a.call([](rtc::Engine&) { return 1; });
    } catch (const SessionEnded& e) {
      ended = std::string(e.what()) == "session ended";
    }
    EXPECT_TRUE(ended);
    EXPECT_FALSE(a.run([](rtc::Engine&) {}));
    p.b.session->close();
    co_return true;
  }());
}

// Writers blocked on the budget when the session closes fail with the channel-closed error, and
// the ones already queued are dropped with the outbox.
TEST(Session, CloseFailsWaitingWriters) {
  run([]() -> boost::asio::awaitable<bool> {
    auto p = co_await connect(names("bulk"));
    auto bulk = co_await p.a.open("bulk");
    Session a = *p.a.session;
    auto executor = co_await boost::asio::this_coro::executor;
    std::vector<rt::Task<WriteOutcome>> writes;
    // The peer's owner reads nothing into a stream: its inbound queue refuses past 8 MiB and
    // the channel closes, so some writes may also fail that way; all must end.
    for (int i = 0; i < 40; ++i)
      writes.push_back(rt::spawn_task(
          executor, a.write(bulk.id, std::vector<std::uint8_t>(kMaxMessageSize, 1), true)));
    a.close();
    std::size_t failed = 0;
    for (auto& w : writes) {
      auto outcome = co_await w.join();
      if (outcome) {
        EXPECT_EQ(*outcome, closed());
        ++failed;
      }
    }
    EXPECT_GT(failed, 0u);
    p.b.session->close();
    co_return true;
  }());
}

}  // namespace
}  // namespace vornalith::peer
