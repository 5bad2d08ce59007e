// Two sessions of the peer library, relay-only, whose only path is this cloud's TURN relay: the
// same streams the project runs through coturn, through ours, over UDP and over TCP.
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "cloud/tests/relay_support.hpp"
#include "peer/tests/session_pair.hpp"
#include "rt/select.hpp"
#include "rt/task_set.hpp"

namespace vornalith::cloud {
namespace relay_session_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::LoopbackRelay;

#ifdef VORNALITH_SANITIZE_BUILD
constexpr std::size_t kStreamBytes = 512 * 1024;
#else
constexpr std::size_t kStreamBytes = 4 * 1024 * 1024;
#endif
constexpr auto kTestLimit = 90s;
constexpr std::size_t kSessionThreads = 4;

asio::awaitable<void> trickle_all(rt::Receiver<std::string> from, peer::Session to) {
  while (auto line = co_await from.recv())
    to.add_remote_candidate(*line);
}

class RelaySession : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(relay_.start("relay-session"), ""); }
  static void TearDownTestSuite() { relay_.stop(); }

  // The TURN entry the cloud would hand a token of the account, pointed at 127.0.0.1.
  static IceServer turn_server(const std::string& token, const std::string& transport) {
    IceServer entry = relay_.credential(token, "00000000000000cc");
    entry.urls = {"turn:127.0.0.1:" + std::to_string(relay_.port()) + "?transport=" + transport};
    return entry;
  }

  static inline LoopbackRelay relay_;
};

TEST_F(RelaySession, RelayOnlySessionsCarryStreamsBothWays) {
  for (std::string transport : {"udp", "tcp"}) {
    SCOPED_TRACE(transport);
    rt::Runtime runtime(kSessionThreads);
    bool done = runtime.block_on(rt::with_timeout(
        [&]() -> asio::awaitable<bool> {
          auto executor = co_await asio::this_coro::executor;
          std::vector<IceServer> servers_a = {turn_server("ta", transport)};
          std::vector<IceServer> servers_b = {turn_server("tb", transport)};
          std::vector<std::string> no_labels;
          auto a = co_await peer::testing::start_side(servers_a, true, no_labels);
          auto b = co_await peer::testing::start_side(servers_b, true, no_labels);
          auto from_a = rt::spawn_task(executor, trickle_all(std::move(*a.candidates), *b.session));
          auto from_b = rt::spawn_task(executor, trickle_all(std::move(*b.candidates), *a.session));

          auto make_offer = [](rtc::Engine& e) {
            e.create_channel("a-to-b");
            e.create_channel("b-to-a");
            return e.create_offer();
          };
          std::string offer = co_await a.session->call(std::move(make_offer));
          auto answer_offer = [offer](rtc::Engine& e) { return e.accept_offer(offer); };
          auto accepted = co_await b.session->call(std::move(answer_offer));
          if (auto* error = std::get_if<rtc::Error>(&accepted)) {
            ADD_FAILURE() << error->message;
            co_return false;
          }
          std::string answer = std::get<std::string>(accepted);
          auto apply = [answer](rtc::Engine& e) { return e.accept_answer(answer); };
          auto applied = co_await a.session->call(std::move(apply));
          EXPECT_FALSE(applied) << applied->message;

          auto a_out = co_await a.open("a-to-b");
          auto b_in = co_await b.open("a-to-b");
          auto b_out = co_await b.open("b-to-a");
          auto a_in = co_await a.open("b-to-a");
          peer::ChannelStream a_sender(*a.session, a_out.id, std::move(*a_out.received));
          peer::ChannelStream b_receiver(*b.session, b_in.id, std::move(*b_in.received));
          peer::ChannelStream b_sender(*b.session, b_out.id, std::move(*b_out.received));
          peer::ChannelStream a_receiver(*a.session, a_in.id, std::move(*a_in.received));
          auto b_reading =
              rt::spawn_task(executor, peer::testing::receive_pattern(b_receiver, kStreamBytes));
          auto a_reading =
              rt::spawn_task(executor, peer::testing::receive_pattern(a_receiver, kStreamBytes));
          auto b_sending =
              rt::spawn_task(executor, peer::testing::send_pattern(b_sender, kStreamBytes));
          auto sent_by_a = co_await peer::testing::send_pattern(a_sender, kStreamBytes);
          auto sent_by_b = co_await b_sending.join();
          auto got_by_b = co_await b_reading.join();
          auto got_by_a = co_await a_reading.join();
          EXPECT_EQ(got_by_b.first, kStreamBytes);
          EXPECT_EQ(got_by_b.second, sent_by_a);
          EXPECT_EQ(got_by_a.first, kStreamBytes);
          EXPECT_EQ(got_by_a.second, sent_by_b);

          a.session->close();
          b.session->close();
          (void)co_await a.ended->recv();
          (void)co_await b.ended->recv();
          co_await from_a.join();
          co_await from_b.join();
          co_return true;
        }(),
        kTestLimit));
    EXPECT_TRUE(done);
    // Closed sessions release their allocations (TCP at once; UDP by Refresh with lifetime 0).
    // The release goes out from the sessions' relay tasks, so the runtime must outlive it.
    EXPECT_TRUE(testing::eventually([] { return relay_.allocations() == 0; }));
  }
  EXPECT_TRUE(testing::eventually([] { return relay_.streams() == 0; }));
}

}  // namespace relay_session_test
}  // namespace vornalith::cloud
