#include <sys/stat.h>

#include <gtest/gtest.h>

#include <future>

#include "client/local_ask.hpp"
#include "client/local_server.hpp"
#include "client/tests/local_socket_support.hpp"
#include "client/tests/support.hpp"
#include "peer/local_client.hpp"
#include "rt/runtime.hpp"
#include "rt/watch.hpp"

namespace vornalith::client {
namespace {

using namespace std::chrono_literals;
using testing::connect_to;
using testing::exchange;
using testing::FakeContext;
using testing::receive;
using testing::send_all;
using testing::TempDir;

constexpr auto kShortFirstLineLimit = 300ms;

// A desktop's local socket served on a runtime of its own, its context published when the test
// says so.
class LocalSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [tx, rx] = rt::watch<std::shared_ptr<local::Context>>(nullptr);
    publish_.emplace(std::move(tx));
    auto desktop = std::make_shared<local::Desktop>(
        local::Desktop{"office", "https://cloud.example", true, std::move(rx)});
    auto bound = local::Listener::bind(runtime_.executor(), config_);
    ASSERT_TRUE(bound.ok()) << bound.error().joined();
    listener_ = bound.value();
    rt::spawn(
        runtime_.executor(),
        local::Listener::serve(listener_, desktop, local::ServeOptions{kShortFirstLineLimit}));
  }
  void TearDown() override {
    runtime_.stop();
    runtime_.join();
  }
  void publish() { publish_->send(context_); }
  std::filesystem::path socket() const { return peer::local::endpoint(config_); }

  TempDir dir_;
  std::filesystem::path config_ = dir_.path() / "client.toml";
  rt::Runtime runtime_{2};
  std::optional<rt::WatchSender<std::shared_ptr<local::Context>>> publish_;
  std::shared_ptr<FakeContext> context_ = std::make_shared<FakeContext>();
  std::shared_ptr<local::Listener> listener_;
};

std::string status_line(bool starting, const std::string& link, const std::string& missing) {
  return "{\"version\":\"0.4.10\",\"pid\":" + std::to_string(getpid()) +
         ",\"name\":\"office\",\"cloud\":\"https://cloud.example\",\"service\":true,"
         "\"starting\":" +
         (starting ? "true" : "false") + ",\"link\":" + link + ",\"missing\":" + missing + "}\n";
}

TEST_F(LocalSocket, StatusBeforeAndAfterTheDesktopIsReady) {
  EXPECT_EQ(exchange(socket(), "{\"type\":\"status\"}\n"),
            status_line(true, "{\"connected\":false,\"error\":null}", "[]"));
  context_->link_state = Link{false, "reach https://cloud.example: refused"};
  publish();
  // Unknown keys are ignored, also one named like a reply field.
  EXPECT_EQ(
      exchange(socket(), "{\"pid\":1,\"type\":\"status\"}\n"),
      status_line(false, "{\"connected\":false,\"error\":\"reach https://cloud.example: refused\"}",
                  "[\"accessibility\"]"));
}

TEST_F(LocalSocket, RefusesBadRequestsWithAnErrorReply) {
  struct Case {
    std::string request;
    std::string error;
  } cases[] = {
      {"{\"type\":\"bogus\"}\n",
       "unknown variant `bogus`, expected one of `status`, `doctor`, `signal`"},
      {"{\"type\":\"doctor\"}\n", "missing field `input`"},
      {"{\"type\":\"doctor\",\"input\":1}\n", "invalid type"},
      {"{\"type\":\"doctor\",\"input\":true,\"input\":false}\n", "duplicate field `input`"},
      {"{\"input\":true}\n", "missing field `type`"},
      {"status\n", "expected"},
      {"{\"type\":\"status\"} x\n", "trailing characters"},
      {"\n", "EOF while parsing"},
      // The writing side closed at once: nothing at all.
      {"", "EOF while parsing"},
  };
  for (const auto& c : cases) {
    int fd = connect_to(socket());
    ASSERT_GE(fd, 0);
    send_all(fd, c.request);
    ::shutdown(fd, SHUT_WR);
    bool closed = false;
    std::string reply = receive(fd, 5s, &closed);
    ::close(fd);
    EXPECT_TRUE(closed) << c.request;
    EXPECT_TRUE(reply.starts_with("{\"error\":\"")) << c.request << " -> " << reply;
    EXPECT_NE(reply.find(c.error), std::string::npos) << c.request << " -> " << reply;
    EXPECT_TRUE(reply.ends_with("\"}\n")) << reply;
  }
}

TEST_F(LocalSocket, DoctorRunsInsideTheDesktopOnceItIsReady) {
  std::string starting = exchange(socket(), "{\"type\":\"doctor\",\"input\":true}\n");
  EXPECT_EQ(starting,
            "{\"ok\":false,\"name\":\"office\",\"version\":\"0.4.10\",\"os\":\"linux\",\"checks\":"
            "{\"cloud\":{\"result\":\"skipped\",\"detail\":\"not connected yet\"},\"capture\":{"
            "\"result\":\"failed\",\"detail\":\"the bridge is starting\"},\"input\":{\"result\":"
            "\"skipped\",\"detail\":\"not checked\"},\"shell\":{\"result\":\"skipped\",\"detail\":"
            "\"not checked\"}}}\n");
  EXPECT_EQ(context_->doctors, 0);
  publish();
  std::string skipped = exchange(socket(), "{\"input\":false,\"type\":\"doctor\"}\n");
  EXPECT_NE(skipped.find("\"input\":{\"result\":\"skipped\",\"detail\":\"not checked\"}"),
            std::string::npos)
      << skipped;
  // The local caller's three scopes reach the self-test.
  EXPECT_NE(skipped.find("\"detail\":\"3 scopes\""), std::string::npos) << skipped;
  EXPECT_EQ(context_->doctors, 1);
}

TEST_F(LocalSocket, FirstLineLimits) {
  publish();
  struct Case {
    std::string request;
    bool answered;
    bool ok;
  } cases[] = {
      // 4096 bytes with the line feed: read whole.
      {"{\"type\":\"status\",\"pad\":\"" + std::string(4096 - 27, 'x') + "\"}\n", true, true},
      // Two more: cut at 4096 bytes, before its closing brace, and refused.
      {"{\"type\":\"status\",\"pad\":\"" + std::string(4096 - 25, 'x') + "\"}\n", true, false},
      {std::string(100000, '['), true, false},
      // Not UTF-8: closed without a word.
      {"{\"type\":\"status\",\"x\":\"\xff\"}\n", false, false},
  };
  for (const auto& c : cases) {
    bool closed = false;
    std::string reply = exchange(socket(), c.request, &closed);
    EXPECT_TRUE(closed);
    if (!c.answered) {
      EXPECT_EQ(reply, "") << c.request.size();
      continue;
    }
    EXPECT_EQ(reply.starts_with("{\"version\""), c.ok) << c.request.size() << " -> " << reply;
    EXPECT_EQ(reply.starts_with("{\"error\""), !c.ok) << c.request.size() << " -> " << reply;
  }
}

TEST_F(LocalSocket, ASilentClientIsDroppedAloneWhileOthersAreServed) {
  publish();
  int silent = connect_to(socket());
  ASSERT_GE(silent, 0);
  send_all(silent, "{\"type\":");  // never finishes its line
  EXPECT_TRUE(exchange(socket(), "{\"type\":\"status\"}\n").starts_with("{\"version\""));
  bool closed = false;
  std::string got = receive(silent, 5s, &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(got, "");
  ::close(silent);
}

TEST_F(LocalSocket, AClientGoneMidReplyHarmsNoOther) {
  context_->doctor_time = 200ms;
  publish();
  for (int i = 0; i < 3; ++i) {
    int fd = connect_to(socket());
    send_all(fd, "{\"type\":\"doctor\",\"input\":true}\n");
    ::close(fd);
  }
  std::this_thread::sleep_for(400ms);
  EXPECT_TRUE(exchange(socket(), "{\"type\":\"status\"}\n").starts_with("{\"version\""));
  EXPECT_EQ(context_->doctors, 3);
}

TEST_F(LocalSocket, FiftyClientsAtOnce) {
  context_->doctor_time = 100ms;
  publish();
  constexpr int kClients = 50;
  std::vector<std::future<std::string>> answers;
  for (int i = 0; i < kClients; ++i) {
    answers.push_back(std::async(std::launch::async, [this, i] {
      return exchange(socket(), i % 2 == 0 ? "{\"type\":\"status\"}\n"
                                           : "{\"type\":\"doctor\",\"input\":false}\n");
    }));
  }
  for (int i = 0; i < kClients; ++i) {
    std::string answer = answers[i].get();
    EXPECT_TRUE(answer.starts_with(i % 2 == 0 ? "{\"version\"" : "{\"ok\":true")) << answer;
    EXPECT_TRUE(answer.ends_with("}\n"));
  }
}

TEST_F(LocalSocket, SignalLinkAnnouncesThenCarriesOffersToTheDesktop) {
  int fd = connect_to(socket());
  ASSERT_GE(fd, 0);
  // The offer and a candidate ride in the same packet as the request; the offer claims to come
  // from someone else.
  send_all(fd,
           "{\"type\":\"signal\"}\n"
           "{\"type\":\"offer\",\"session\":\"s1\",\"desktop\":\"x\",\"sdp\":\"v=0\",\"from\":{"
           "\"token\":\"t\",\"name\":\"mallory\",\"scopes\":[\"admin\"]}}\n"
           "{\"type\":\"candidate\",\"session\":\"s1\",\"candidate\":\"candidate:1\"}\n"
           "{\"type\":\"ping\"}\n");
  // Nothing before the desktop is ready.
  EXPECT_EQ(receive(fd, 300ms), "");
  publish();
  std::string got = receive(fd, 5s, nullptr, "answer-sdp\"}\n");
  EXPECT_EQ(got,
            "{\"type\":\"ice_servers\",\"servers\":[]}\n"
            "{\"type\":\"desktop\",\"pixel_width\":0,\"pixel_height\":0,\"id\":\"local\",\"name\":"
            "\"fake\",\"os\":\"linux\",\"version\":\"0.4.10\",\"width\":0,\"height\":0,"
            "\"encoders\":[]}\n"
            "{\"type\":\"answer\",\"session\":\"s1\",\"sdp\":\"answer-sdp\"}\n");
  // A second link has a table of its own.
  int other = connect_to(socket());
  send_all(other, "{\"type\":\"signal\"}\n");
  EXPECT_NE(receive(other, 5s, nullptr, "\"id\":\"local\"").find("\"id\":\"local\""),
            std::string::npos);
  {
    auto& log = *context_->routes_log;
    std::lock_guard lock(log.mutex);
    ASSERT_EQ(log.offers.size(), 1u);
    EXPECT_EQ(log.offers[0].first, "s1 v=0");
    EXPECT_EQ(log.offers[0].second, local::local_caller());
    EXPECT_EQ(log.offers[0].second.name, "a program on this computer");
    ASSERT_EQ(log.forwarded.size(), 2u);
    EXPECT_EQ(log.forwarded[0], Signal(signalling::Candidate{"s1", "candidate:1"}));
    EXPECT_EQ(log.forwarded[1], Signal(signalling::Ping{}));
    EXPECT_EQ(log.tables_alive, 2);
  }
  ::close(fd);
  ::close(other);
  // Closing a link drops its session table.
  for (int i = 0; i < 100; ++i) {
    {
      std::lock_guard lock(context_->routes_log->mutex);
      if (context_->routes_log->tables_alive == 0) break;
    }
    std::this_thread::sleep_for(20ms);
  }
  std::lock_guard lock(context_->routes_log->mutex);
  EXPECT_EQ(context_->routes_log->tables_alive, 0);
}

TEST_F(LocalSocket, OneDesktopPerConfiguration) {
  struct stat st {};
  ASSERT_EQ(::stat(socket().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto second = local::Listener::bind(runtime_.executor(), config_);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), "vornalith is already running for " + config_.string());
  // The staging folder is gone.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / ("client.sock." + std::to_string(getpid()))));
}

TEST(LocalListener, TwoStartsAtOnceBindOnce) {
  TempDir dir;
  rt::Runtime runtime(2);
  auto config = dir.path() / "client.toml";
  // A stale socket file from a desktop that died is replaced.
  testing::write_file(peer::local::endpoint(config), "stale");
  std::vector<std::future<bool>> starts;
  std::vector<std::shared_ptr<local::Listener>> kept(8);
  for (int i = 0; i < 8; ++i) {
    starts.push_back(std::async(std::launch::async, [&, i] {
      auto bound = local::Listener::bind(runtime.executor(), config);
      if (bound.ok()) kept[i] = bound.value();
      return bound.ok();
    }));
  }
  int winners = 0;
  for (auto& s : starts)
    winners += s.get() ? 1 : 0;
  EXPECT_EQ(winners, 1);
  kept.clear();
  // The lock goes with the listener.
  auto again = local::Listener::bind(runtime.executor(), config);
  EXPECT_TRUE(again.ok());
}

// The asking side against canned replies.
TEST(LocalAsk, ReadsRepliesAndTheirErrors) {
  TempDir dir;
  auto config = dir.path() / "client.toml";
  auto socket = peer::local::endpoint(config);
  std::string full =
      "{\"version\":\"0.4.10\",\"pid\":7,\"name\":\"n\",\"cloud\":\"\",\"service\":true,"
      "\"starting\":false,\"link\":{\"connected\":true},\"extra\":1}\n";
  struct Case {
    std::string reply;
    std::string error;  // empty: a status is read
  } cases[] = {
      {full, ""},
      {"{\"error\":\"x\"}\n", "the running vornalith: x"},
      {"{\"error\":5,\"version\":\"0.4.10\"}\n", "missing field `pid`"},
      {"", "the running vornalith closed the connection, perhaps exiting"},
      {"not json\n", "expected"},
      // A reply without its line feed still counts.
      {full.substr(0, full.size() - 1), ""},
  };
  for (const auto& c : cases) {
    testing::CannedServer server(socket, c.reply);
    auto got = testing::run([&]() -> boost::asio::awaitable<std::optional<Result<local::Status>>> {
      co_return co_await local::status(config);
    }());
    if (c.error.empty()) {
      ASSERT_TRUE(got->ok()) << got->error().joined();
      EXPECT_EQ(got->value().pid, 7u);
      EXPECT_TRUE(got->value().link.connected);
      EXPECT_EQ(got->value().link.error, std::nullopt);
      EXPECT_TRUE(got->value().missing.empty());
    } else {
      ASSERT_FALSE(got->ok()) << c.reply;
      EXPECT_NE(got->error().joined().find(c.error), std::string::npos) << got->error().joined();
    }
    EXPECT_EQ(server.request(), "{\"type\":\"status\"}\n");
  }
}

TEST(LocalAsk, NoDesktopAndNoAnswer) {
  TempDir dir;
  auto config = dir.path() / "client.toml";
  auto none = testing::run([&]() -> boost::asio::awaitable<std::optional<Result<Doctor>>> {
    co_return co_await local::doctor(config, true);
  }());
  ASSERT_FALSE(none->ok());
  EXPECT_EQ(none->error().message(),
            "no vornalith is running for " + config.string() + "; run `vornalith up`");

  testing::CannedServer slow(peer::local::endpoint(config), "{}\n", 1s);
  auto late = testing::run([&]() -> boost::asio::awaitable<std::optional<Result<Doctor>>> {
    co_return co_await local::doctor(config, true, local::AskOptions{200ms});
  }());
  ASSERT_FALSE(late->ok());
  EXPECT_EQ(late->error().message(), "the running vornalith did not answer");
  EXPECT_EQ(slow.request(), "{\"type\":\"doctor\",\"input\":true}\n");
}

}  // namespace
}  // namespace vornalith::client
