// "/signal" over real WebSockets: the project's own signalling client, a raw client that stops
// reading, and Python's websockets for frames at the size limit.
#include <gtest/gtest.h>

#include <map>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/websocket.hpp>

#include "cloud/tests/signal_front_support.hpp"
#include "peer/signaling.hpp"
#include "rt/select.hpp"
#include "rt/timer.hpp"
#include "proto/tests/source_folder.hpp"

namespace vornalith::cloud {
namespace signal_socket_test {

namespace asio = boost::asio;
namespace sg = signalling;
using namespace std::chrono_literals;
using testing::LoopbackRelay;
using testing::make_token;
using testing::SignalFront;

constexpr auto kWait = 15s;

// The next signal. (The client keeps the answers to its own pings to itself.)
asio::awaitable<std::optional<Signal>> next(peer::Signaling& link) {
  for (;;) {
    auto s = co_await rt::with_timeout(link.receiver.recv(), kWait);
    if (!s || !std::holds_alternative<sg::Pong>(*s)) co_return s;
  }
}

// Waits without holding a runtime thread until another thread makes the condition true.
template <class F>
asio::awaitable<bool> until(F condition) {
  for (auto deadline = std::chrono::steady_clock::now() + kWait;
       std::chrono::steady_clock::now() < deadline;) {
    if (condition()) co_return true;
    co_await rt::sleep_for(10ms);
  }
  co_return condition();
}

class SignalSocket : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(relay_.start("signal-socket"), ""); }
  static void TearDownTestSuite() { relay_.stop(); }

  void SetUp() override {
    front_.start(relay_.relay());
    front_.add_token("ctl", make_token("ct", Kind::controller));
    front_.add_token("dsk", make_token("dt", Kind::desktop));
  }

  template <class T>
  T run(asio::awaitable<T> body) {
    return client_.block_on(rt::with_timeout(std::move(body), 60s));
  }

  static inline LoopbackRelay relay_;
  SignalFront front_;
  rt::Runtime client_{2};
};

TEST_F(SignalSocket, IceServersFirstThenOffersReachTheDesktopInOrder) {
  bool done = run([&]() -> asio::awaitable<bool> {
    auto desktop_link = co_await peer::signal::connect(front_.url(), "dsk");
    auto controller_link = co_await peer::signal::connect(front_.url(), "ctl");
    EXPECT_TRUE(desktop_link.ok() && controller_link.ok());
    if (!desktop_link.ok() || !controller_link.ok()) co_return false;
    peer::Signaling& desktop = desktop_link.value();
    peer::Signaling& controller = controller_link.value();
    for (peer::Signaling* link : {&desktop, &controller}) {
      auto first = co_await next(*link);
      EXPECT_TRUE(first && std::holds_alternative<sg::IceServers>(*first));
      if (first && std::holds_alternative<sg::IceServers>(*first)) {
        const auto& servers = std::get<sg::IceServers>(*first).servers;
        EXPECT_EQ(servers.size(), 2u);
        EXPECT_EQ(servers.at(1).urls.size(), 3u);  // UDP, TCP and TLS
      }
    }
    Desktop announcement;
    announcement.os = "linux";
    co_await desktop.sender.send(announcement);
    EXPECT_TRUE(co_await until(
        [&] { return front_.hub().with([](Hub& h) { return h.desktops("acme").size() == 1; }); }));

    // Named values, not temporaries, in co_await: GCC 12 frees some of those twice.
    Signal offer_signal = sg::Offer{"s1", "dt", "v=0", Caller{"forged", "x", {}}};
    Signal candidate_signal = sg::Candidate{"s1", "candidate:1"};
    co_await controller.sender.send(offer_signal);
    co_await controller.sender.send(candidate_signal);
    auto ice = co_await next(desktop);
    auto offer = co_await next(desktop);
    auto candidate = co_await next(desktop);
    EXPECT_TRUE(ice && std::holds_alternative<sg::IceServers>(*ice));
    EXPECT_TRUE(offer && std::holds_alternative<sg::Offer>(*offer));
    if (offer && std::holds_alternative<sg::Offer>(*offer)) {
      EXPECT_EQ(std::get<sg::Offer>(*offer).from->token, "ct");
    }
    EXPECT_EQ(candidate, candidate_signal);

    Signal answer_signal = sg::Answer{"s1", "answer-sdp"};
    co_await desktop.sender.send(answer_signal);
    auto answer = co_await next(controller);
    EXPECT_EQ(answer, answer_signal);
    co_return true;
  }());
  EXPECT_TRUE(done);
  EXPECT_TRUE(testing::eventually([&] { return front_.connections() == 0; }));
  EXPECT_EQ(front_.sockets().size(), 0u);
}

TEST_F(SignalSocket, ADeletedTokenGetsNothingAndIsRevoked) {
  front_.add_token("gone", make_token("gt", Kind::controller));
  front_.delete_token("gt");
  bool ended = run([&]() -> asio::awaitable<bool> {
    auto link = co_await peer::signal::connect(front_.url(), "gone");
    if (!link.ok()) co_return false;
    auto first = co_await next(link.value());
    co_return !first.has_value();
  }());
  EXPECT_TRUE(ended);
  EXPECT_TRUE(front_.revoked("gt"));
  EXPECT_TRUE(testing::eventually([&] { return front_.sockets().size() == 0; }));
}

// A store that cannot say whether the token lives closes the connection but leaves the token's
// relay credentials alone: only a token known to be gone is revoked.
TEST_F(SignalSocket, AStoreFailureClosesWithoutRevoking) {
  front_.add_token("flaky", make_token("ft", Kind::controller));
  front_.break_store_for("ft");
  bool ended = run([&]() -> asio::awaitable<bool> {
    auto link = co_await peer::signal::connect(front_.url(), "flaky");
    if (!link.ok()) co_return false;
    auto first = co_await next(link.value());
    co_return !first.has_value();
  }());
  EXPECT_TRUE(ended);
  EXPECT_FALSE(front_.revoked("ft"));
  EXPECT_TRUE(testing::eventually([&] { return front_.connections() == 0; }));
}

TEST_F(SignalSocket, APeerThatStopsReadingLosesOnlyItsOwnSocket) {
  // A raw client that upgrades and then never reads.
  asio::io_context io;
  boost::beast::websocket::stream<asio::ip::tcp::socket> stuck(io);
  stuck.next_layer().connect({asio::ip::make_address("127.0.0.1"), front_.port()});
  stuck.set_option(
      boost::beast::websocket::stream_base::decorator([](boost::beast::websocket::request_type& r) {
        r.set(boost::beast::http::field::authorization, "Bearer dsk");
      }));
  stuck.handshake("127.0.0.1", "/signal");
  ASSERT_TRUE(testing::eventually([&] { return !front_.connection_of("dt").empty(); }));
  std::string id = front_.connection_of("dt");

  bool ok = run([&]() -> asio::awaitable<bool> {
    auto link = co_await peer::signal::connect(front_.url(), "ctl");
    if (!link.ok()) co_return false;
    (void)co_await next(link.value());  // its ice_servers

    // Large signals fill the socket's buffers; then the 32-signal queue; the next one is refused.
    Signal big = sg::Candidate{"s", std::string(150'000, 'c')};
    Signal still_signal = sg::Candidate{"s", "still"};
    int sent = 0;
    while (front_.sockets().send(id, big) && sent < 2000)
      ++sent;
    EXPECT_LT(sent, 2000);
    EXPECT_TRUE(co_await until([&] { return front_.connection_of("dt").empty(); }));

    // The other connection still works.
    EXPECT_TRUE(front_.sockets().send(front_.connection_of("ct"), still_signal));
    auto still = co_await next(link.value());
    co_return still == still_signal;
  }());
  EXPECT_TRUE(ok);
}

TEST_F(SignalSocket, FramesAtTheLimitOverPythonWebsockets) {
  std::string script = (test_files::source_folder(__FILE__) / "signal_frames.py").string();
  std::string url = "ws://127.0.0.1:" + std::to_string(front_.port()) + "/signal";
  auto ran = testing::run_command("/usr/bin/python3 " + script + " " + url + " ctl", 60);
  EXPECT_EQ(ran.status, 0) << ran.output;
  EXPECT_TRUE(testing::eventually([&] { return front_.connections() == 0; }));
}

// The table's side of a peer that stops reading: its task no longer takes signals off the queue,
// so 32 wait and the 33rd is refused and closes that socket alone.
TEST(SocketTable, TheThirtyThirdWaitingSignalClosesOnlyItsOwnSocket) {
  SocketTable table;
  struct Entry {
    rt::Receiver<Signal> queue;
    rt::WatchReceiver<bool> closed;
  };
  std::map<std::string, Entry> entries;
  for (std::string id : {"stuck", "other"}) {
    auto queue = rt::channel<Signal>(kSignalQueueCapacity);
    auto flag = rt::watch(false);
    table.insert(id, SocketTable::Socket{std::move(queue.first), flag.first});
    entries.emplace(id, Entry{std::move(queue.second), std::move(flag.second)});
  }
  Signal ping = sg::Ping{};
  for (std::size_t i = 0; i < kSignalQueueCapacity; ++i)
    ASSERT_TRUE(table.send("stuck", ping)) << i;
  EXPECT_FALSE(entries.at("stuck").closed.borrow());
  EXPECT_FALSE(table.send("stuck", ping));
  EXPECT_TRUE(entries.at("stuck").closed.borrow());

  EXPECT_FALSE(entries.at("other").closed.borrow());
  EXPECT_TRUE(table.send("other", ping));
  EXPECT_EQ(entries.at("other").queue.size(), 1u);
  // An id nobody holds: the signal is dropped, and that is no failure.
  EXPECT_TRUE(table.send("gone", ping));
  // The table keeps the entries until their tasks remove them.
  EXPECT_EQ(table.size(), 2u);
}

}  // namespace signal_socket_test
}  // namespace vornalith::cloud
