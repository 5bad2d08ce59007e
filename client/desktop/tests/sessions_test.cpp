// Viewer sessions through real WebRTC sessions against the real bridge on its test source: every
// operation against every scope, bridge restarts, and bad input and faults, each followed by a
// count of what the desktop still holds (live sessions, held inputs).
#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <vector>

#include "client/desktop/tests/harness.hpp"
#include "client/tests/support.hpp"
#include "rt/select.hpp"

namespace vornalith::client::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Named: GCC 12 cannot copy a braced list's array into a coroutine's frame ("array used as
// initializer").
const std::vector<Scope> kView = {Scope::kView};
const std::vector<Scope> kControl = {Scope::kControl};
const std::vector<Scope> kViewControl = {Scope::kView, Scope::kControl};

std::string error_of(const Answered& answered) {
  return answered.reply.error.value_or("");
}

// Nothing left: no live session, no input held.
asio::awaitable<void> expect_nothing_held(Harness& h) {
  EXPECT_TRUE(co_await eventually([&] { return h.live() == 0; }, 30s)) << h.live();
  EXPECT_TRUE(co_await eventually([&] { return h.bridge().held_counts().empty(); }, 10s));
}

TEST(Sessions, EveryOperationAgainstEveryScope) {
  struct Op {
    std::string action;
    std::optional<Scope> needed;
  };
  // "open" is left out: carrying it out would start a program on the test machine.
  const std::vector<Op> ops = {
      {"\"op\":\"input\",\"events\":[]", Scope::kControl},
      {"\"op\":\"clipboard\",\"content\":{\"text\":\"scoped\"}", Scope::kControl},
      {"\"op\":\"read_clipboard\"", Scope::kControl},
      {"\"op\":\"describe\"", std::nullopt},
      {"\"op\":\"accessibility\",\"request\":{\"type\":\"tree\"}", Scope::kView},
      {"\"op\":\"accessibility\",\"request\":{\"type\":\"act\"}", Scope::kControl},
      {"\"op\":\"screenshot\"", Scope::kView},
      {"\"op\":\"text\",\"region\":{\"x\":0,\"y\":0,\"width\":8,\"height\":8}", Scope::kView},
      {"\"op\":\"ping\"", std::nullopt},
      {"\"op\":\"stream\",\"video\":false,\"audio\":false", Scope::kView},
      {"\"op\":\"quality\",\"fps\":5", Scope::kView},
      {"\"op\":\"doctor\"", std::nullopt},
  };
  const std::vector<std::vector<Scope>> scope_sets = {
      {}, {Scope::kView}, {Scope::kControl}, {Scope::kShell}, {Scope::kAdmin}};
  Harness h;
  run([&]() -> asio::awaitable<void> {
    co_await h.start();
    for (const auto& scopes : scope_sets) {
      auto viewer = co_await h.viewer(scopes, std::string("s"));
      std::uint64_t id = 0;
      for (const auto& op : ops) {
        auto answered = co_await viewer->call(++id, op.action);
        bool has = op.needed && std::find(scopes.begin(), scopes.end(), *op.needed) != scopes.end();
        if (op.needed && !has) {
          EXPECT_FALSE(answered.reply.ok) << op.action;
          EXPECT_EQ(error_of(answered),
                    "this session lacks the " + std::string(debug_name(*op.needed)) + " scope")
              << op.action;
        } else {
          EXPECT_EQ(error_of(answered).find("lacks the"), std::string::npos)
              << op.action << ": " << error_of(answered);
        }
      }
      // "open" needs Control before anything else happens.
      auto opened =
          co_await viewer->call(++id, "\"op\":\"open\",\"target\":\"vornalith-test:none\"");
      if (std::find(scopes.begin(), scopes.end(), Scope::kControl) == scopes.end()) {
        EXPECT_EQ(error_of(opened), "this session lacks the Control scope");
      }
      // An unknown accessibility type is refused before the scope is checked.
      auto wrong =
          co_await viewer->call(++id, "\"op\":\"accessibility\",\"request\":{\"type\":\"Tree\"}");
      EXPECT_EQ(error_of(wrong), "expected an apps, tree, act or paste request");
      auto closed = co_await viewer->call(++id, "\"op\":\"close\"");
      EXPECT_TRUE(closed.reply.ok);
      EXPECT_EQ(co_await viewer->closed(), "closed");
    }
    co_await expect_nothing_held(h);
  }());
}

TEST(Sessions, AKilledBridgeIsReplacedHeldKeysAreReleasedAndTheSessionGoesOn) {
  Harness h;
  run([&]() -> asio::awaitable<void> {
    co_await h.start();
    auto viewer = co_await h.viewer(kViewControl, std::string("s"));
    auto pressed = co_await viewer->call(
        1,
        "\"op\":\"input\",\"events\":[{\"type\":\"key\",\"key\":\"Shift\",\"down\":true},"
        "{\"type\":\"button\",\"button\":\"left\",\"down\":true}]");
    EXPECT_TRUE(pressed.reply.ok) << error_of(pressed);
    auto held = h.bridge().held_counts();
    EXPECT_EQ(held.size(), 1u);
    if (!held.empty()) {
      EXPECT_EQ(held.begin()->second, 2u);
    }

    co_await h.kill_bridge();
    // The new child's first request releases both; once it completes nothing is held.
    EXPECT_TRUE(co_await eventually([&] { return h.bridge().held_counts().empty(); }, 10s));

    auto ping = co_await viewer->call(2, "\"op\":\"ping\"");
    EXPECT_TRUE(ping.reply.ok);
    auto shot = co_await viewer->call(3, "\"op\":\"screenshot\"");
    EXPECT_TRUE(shot.reply.ok) << error_of(shot);
    EXPECT_GT(shot.payload.size(), 0u);
    if (shot.reply.capture) {
      EXPECT_EQ(shot.reply.capture->after, 1u);
    }
    co_await viewer->call(4, "\"op\":\"close\"");
    EXPECT_EQ(co_await viewer->closed(), "closed");
    co_await expect_nothing_held(h);
  }());
}

TEST(Sessions, BadInputIsAnsweredAndTheSessionGoesOn) {
  Harness h;
  run([&]() -> asio::awaitable<void> {
    co_await h.start();
    auto viewer = co_await h.viewer(kViewControl, std::string("s"));
    // Texts that are not one `Control` value: answered when they name a request, else ignored.
    co_await viewer->send_text("hello");
    co_await viewer->send_text("{\"type\":\"reply\",\"id\":3,\"ok\":true,\"bytes\":0}");
    co_await viewer->send_text("{\"type\":\"request\",\"id\":4,\"op\":\"fly\"}");
    auto unknown = co_await viewer->reply(4);
    EXPECT_FALSE(unknown.reply.ok);
    EXPECT_TRUE(error_of(unknown).starts_with("this desktop does not understand the request: "))
        << error_of(unknown);
    // Not one value: not even its header can be read, so it is only logged.
    co_await viewer->send_text("{\"type\":\"request\",\"id\":5,\"op\":\"ping\"} x");
    // Trailing whitespace is allowed; a binary message is dropped without an answer.
    std::vector<std::uint8_t> binary = {1, 2, 3};
    auto failed = co_await viewer->session().write(viewer->control(), binary, true);
    EXPECT_FALSE(failed);
    co_await viewer->send_text("{\"type\":\"request\",\"id\":6,\"op\":\"ping\"} \t\r\n");
    auto ping = co_await viewer->reply(6);
    EXPECT_TRUE(ping.reply.ok);
    // 257 input events are refused before anything reaches the bridge.
    std::string events;
    for (int i = 0; i < 257; ++i)
      events += std::string(i ? "," : "") + "{\"type\":\"move\",\"x\":1,\"y\":1}";
    auto many = co_await viewer->call(7, "\"op\":\"input\",\"events\":[" + events + "]");
    EXPECT_EQ(error_of(many), "too many input events");
    auto shot = co_await viewer->call(8, "\"op\":\"screenshot\"");
    if (shot.reply.capture) {
      EXPECT_EQ(shot.reply.capture->after, 0u);
    }
    co_await viewer->call(9, "\"op\":\"close\"");
    EXPECT_EQ(co_await viewer->closed(), "closed");
    co_await expect_nothing_held(h);
  }());
}

TEST(Sessions, MoreThanSixtyFourQueuedRequestsEndTheSession) {
  Harness h;
  run([&]() -> asio::awaitable<void> {
    co_await h.start();
    auto viewer = co_await h.viewer(kViewControl, std::string("s"));
    auto pressed = co_await viewer->call(
        1, "\"op\":\"input\",\"events\":[{\"type\":\"key\",\"key\":\"a\",\"down\":true}]");
    EXPECT_TRUE(pressed.reply.ok);
    // A stopped bridge holds the worker on one screenshot; 64 pings then fill the queue.
    auto pid = h.bridge().child_pid();
    ::kill(*pid, SIGSTOP);
    std::string batch;
    co_await viewer->send_text("{\"type\":\"request\",\"id\":2,\"op\":\"screenshot\"}");
    for (int i = 0; i < 65; ++i) {
      co_await viewer->send_text("{\"type\":\"request\",\"id\":" + std::to_string(100 + i) +
                                 ",\"op\":\"ping\"}");
    }
    EXPECT_EQ(co_await viewer->closed(), "the controller stopped waiting for input completion");
    ::kill(*pid, SIGCONT);
    // The bridge's late answer finds no waiter; the key the session held is released.
    co_await expect_nothing_held(h);
    auto next = co_await h.viewer(kView, std::string("s2"));
    auto shot = co_await next->call(1, "\"op\":\"screenshot\"");
    EXPECT_TRUE(shot.reply.ok) << error_of(shot);
  }());
}

// The bridge dies while an input request is with it: nobody can tell whether the key went down,
// so that session ends without a reply; another session goes on, and the next bridge releases
// the key before anything else.
TEST(Sessions, ABridgeThatDiesMidInputEndsThatSessionAlone) {
  Harness h;
  run([&]() -> asio::awaitable<void> {
    co_await h.start();
    auto typing = co_await h.viewer(kViewControl, std::string("typing"));
    auto watching = co_await h.viewer(kView, std::string("watching"));
    // Stopped, the bridge is written the request but never acknowledges it; then it dies.
    const auto pid = h.bridge().child_pid();
    ::kill(*pid, SIGSTOP);
    co_await typing->send_text(
        "{\"type\":\"request\",\"id\":1,\"op\":\"input\",\"events\":"
        "[{\"type\":\"key\",\"key\":\"Shift\",\"down\":true}]}");
    EXPECT_TRUE(co_await eventually([&] { return h.bridge().inputs_in_flight() == 1; }, 10s));
    ::kill(*pid, SIGKILL);
    EXPECT_EQ(co_await typing->closed(),
              "bridge restarted before acknowledging native input; outcome unknown");

    EXPECT_TRUE(co_await eventually(
        [&] {
          auto now = h.bridge().child_pid();
          return now && *now != *pid && h.bridge().ready();
        },
        30s));
    EXPECT_TRUE(co_await eventually([&] { return h.bridge().inputs_in_flight() == 0; }, 10s));
    auto shot = co_await watching->call(1, "\"op\":\"screenshot\"");
    EXPECT_TRUE(shot.reply.ok) << error_of(shot);
    EXPECT_EQ(h.live(), 1u);
    co_await watching->call(2, "\"op\":\"close\"");
    EXPECT_EQ(co_await watching->closed(), "closed");
    co_await expect_nothing_held(h);
  }());
}

// A bridge that keeps dying soon after each start is restarted after ever longer waits. While the
// supervisor waits out a long one, requests are answered at once that the bridge is unavailable,
// and the session goes on.
TEST(Sessions, RequestsDuringALongBridgeBackOffAreAnsweredAtOnce) {
  Harness h;
  run([&]() -> asio::awaitable<void> {
    co_await h.start();
    auto viewer = co_await h.viewer(kViewControl, std::string("s"));
    // Four quick ends: waits of 1, 2, 4 and 8 s; the fifth end makes the next wait 16 s.
    for (int i = 0; i < 4; ++i)
      co_await h.kill_bridge();
    ::kill(*h.bridge().child_pid(), SIGKILL);
    EXPECT_TRUE(co_await eventually([&] { return h.bridge().next_start().has_value(); }, 10s));
    const std::vector<std::string> actions = {
        "\"op\":\"screenshot\"",
        "\"op\":\"input\",\"events\":[{\"type\":\"move\",\"x\":5,\"y\":5}]",
        "\"op\":\"clipboard\",\"content\":{\"text\":\"away\"}",
        "\"op\":\"read_clipboard\"",
    };
    std::uint64_t id = 0;
    for (const auto& action : actions) {
      auto answered = co_await viewer->call(++id, action);
      EXPECT_FALSE(answered.reply.ok) << action;
      EXPECT_EQ(error_of(answered), "the bridge is unavailable or busy") << action;
      // Still waiting: no answer waited for the bridge.
      EXPECT_TRUE(h.bridge().next_start().has_value()) << action;
    }
    auto ping = co_await viewer->call(++id, "\"op\":\"ping\"");
    EXPECT_TRUE(ping.reply.ok);
    EXPECT_EQ(h.live(), 1u);
    co_await viewer->call(++id, "\"op\":\"close\"");
    EXPECT_EQ(co_await viewer->closed(), "closed");
  }());
}

// A viewer's "close" that its session's full queue cannot take still ends the session, through
// the route's own line to it; the route is gone, so the id may be offered again.
TEST(Sessions, ACloseThatCannotBeQueuedStillEndsItsSession) {
  Harness h;
  run([&]() -> asio::awaitable<void> {
    co_await h.start();
    auto viewer = co_await h.viewer(kControl, std::string("s"), Harness::Delivery::kCrowdedClose);
    co_await viewer->call(
        1, "\"op\":\"input\",\"events\":[{\"type\":\"key\",\"key\":\"d\",\"down\":true}]");
    EXPECT_EQ(h.live(), 1u);
    co_await viewer->close(std::string("crowded out"));
    std::optional<std::string> reason;
    try {
      reason = co_await rt::with_timeout(viewer->closed(), 20s);
    } catch (const boost::system::system_error&) {
    }
    EXPECT_EQ(reason, "crowded out");
    co_await expect_nothing_held(h);
    viewer.reset();
    auto again = co_await h.viewer(kView, std::string("s"));
    auto ping = co_await again->call(1, "\"op\":\"ping\"");
    EXPECT_TRUE(ping.reply.ok);
  }());
}

TEST(Sessions, AViewerThatClosesOrVanishesEndsItsSessionAndReleasesItsInput) {
  Harness h;
  run([&]() -> asio::awaitable<void> {
    co_await h.start();
    {
      auto viewer = co_await h.viewer(kControl, std::string("s"));
      co_await viewer->call(
          1, "\"op\":\"input\",\"events\":[{\"type\":\"key\",\"key\":\"b\",\"down\":true}]");
      EXPECT_EQ(h.bridge().held_counts().size(), 1u);
      co_await viewer->close(std::string("bye\nnow"));
      co_await expect_nothing_held(h);
    }
    {
      auto viewer = co_await h.viewer(kControl, std::string("s2"));
      co_await viewer->call(
          1, "\"op\":\"input\",\"events\":[{\"type\":\"key\",\"key\":\"c\",\"down\":true}]");
      EXPECT_EQ(h.live(), 1u);
      // Gone without a word: its WebRTC session is dropped.
    }
    co_await expect_nothing_held(h);
  }());
}

TEST(Sessions, TheSeventeenthSessionIsRefusedUntilOneEnds) {
  Harness h;
  run([&]() -> asio::awaitable<void> {
    co_await h.start();
    std::vector<std::unique_ptr<Viewer>> viewers;
    for (int i = 0; i < 16; ++i)
      viewers.push_back(co_await h.viewer(kView, "v" + std::to_string(i)));
    EXPECT_EQ(h.live(), 16u);
    std::string refused;
    try {
      co_await h.viewer(kView, std::string("v16"));
    } catch (const std::exception& e) {
      refused = e.what();
    }
    EXPECT_EQ(refused, "closed: too many sessions on this desktop");
    co_await viewers.front()->call(1, "\"op\":\"close\"");
    EXPECT_EQ(co_await viewers.front()->closed(), "closed");
    EXPECT_TRUE(co_await eventually([&] { return h.live() == 15; }, 10s));
    auto admitted = co_await h.viewer(kView, std::string("v17"));
    auto ping = co_await admitted->call(1, "\"op\":\"ping\"");
    EXPECT_TRUE(ping.reply.ok);
    viewers.clear();
    admitted.reset();
    co_await expect_nothing_held(h);
  }());
}

}  // namespace
}  // namespace vornalith::client::testing
