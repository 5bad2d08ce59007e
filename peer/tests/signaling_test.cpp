#include "peer/signaling.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "peer/tests/signaling_support.hpp"
#include "rt/select.hpp"

namespace vornalith::peer {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::PythonServer;
using testing::run;

constexpr auto kWait = 5s;

// The next signal, or nothing when the link ended; fails the test after kWait.
asio::awaitable<std::optional<Signal>> next(Signaling& link) {
  try {
    co_return co_await rt::with_timeout(link.receiver.recv(), kWait);
  } catch (const boost::system::system_error&) {
    ADD_FAILURE() << "no signal and no end within " << kWait.count() << " s";
    co_return std::nullopt;
  }
}

Signal close_signal(std::string session, std::string reason = "") {
  return Signal(signalling::Close{std::move(session), std::move(reason)});
}

// The session of a "close" signal ("" for anything else), which the test servers use as labels.
std::string label(const std::optional<Signal>& signal) {
  if (!signal || !std::holds_alternative<signalling::Close>(*signal)) return "";
  return std::get<signalling::Close>(*signal).session;
}

std::string reason(const std::optional<Signal>& signal) {
  return std::get<signalling::Close>(*signal).reason;
}

TEST(SignalWebsocketUrl, RewritesOnlyALeadingHttpScheme) {
  struct Case {
    const char* base;
    const char* url;
  } cases[] = {
      {"https://cloud.example.com", "wss://cloud.example.com/signal"},
      {"http://127.0.0.1:8080///", "ws://127.0.0.1:8080/signal"},
      {"wss://cloud.example.com/", "wss://cloud.example.com/signal"},
      {"https://http.example.com/", "wss://http.example.com/signal"},
      {"ws://cloud.example.com/http", "ws://cloud.example.com/http/signal"},
      {"cloud.http.example", "cloud.http.example/signal"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(signal::websocket_url(c.base, "/signal"), c.url) << c.base;
  }
}

TEST(SignalCloud, SendsTokenAndPingFirstThenCarriesSignalsBothWays) {
  PythonServer server("signal_server.py", {"echo"});
  run([&]() -> asio::awaitable<void> {
    auto link = co_await signal::connect(server.http_url() + "/", "vlt_secret");
    if (!link.ok()) {
      ADD_FAILURE() << link.error().joined();
      co_return;
    }
    auto auth = co_await next(link.value());
    EXPECT_EQ(label(auth), "auth");
    EXPECT_EQ(reason(auth), "Bearer vlt_secret");
    auto first = co_await next(link.value());
    EXPECT_EQ(label(first), "echo");
    EXPECT_EQ(reason(first), R"({"type":"ping"})");
    EXPECT_TRUE(co_await link.value().sender.send(close_signal("s1", "bye")));
    auto echoed = co_await next(link.value());
    EXPECT_EQ(reason(echoed), R"({"type":"close","session":"s1","reason":"bye"})");
  }());
  // The handle is gone: the connection was dropped without a close frame.
  EXPECT_EQ(server.line(), "closed 1006");
}

TEST(SignalCloud, KeepsFramesUpToTheLimitAndSkipsTheRest) {
  PythonServer server("signal_server.py", {"frames"});
  ::testing::internal::CaptureStderr();
  run([&]() -> asio::awaitable<void> {
    auto link = co_await signal::connect(server.http_url(), "t");
    if (!link.ok()) {
      ADD_FAILURE() << link.error().joined();
      co_return;
    }
    // Skipped: the frame one byte over the limit, a binary frame, "pong" and text that is not JSON.
    auto ping = co_await next(link.value());
    EXPECT_TRUE(ping && std::holds_alternative<signalling::Ping>(*ping));
    auto big = co_await next(link.value());
    EXPECT_EQ(label(big), "big");
    EXPECT_EQ(json::to_string(*big).size(), signal::kMaxSignalBytes);
    EXPECT_EQ(label(co_await next(link.value())), "last");
  }());
  std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(errors.starts_with("signal: ")) << errors;
  EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
}

TEST(SignalCloud, RefusedUpgradeReportsItsBody) {
  struct Case {
    const char* scenario;
    const char* cause;  // nullptr: whatever the WebSocket layer says
  } cases[] = {
      {"refuse", "no such token \xEF\xBF\xBD"},
      {"refuse-empty", nullptr},
  };
  for (const auto& c : cases) {
    PythonServer server("signal_server.py", {c.scenario});
    auto error = run([&]() -> asio::awaitable<std::optional<Error>> {
      auto link = co_await signal::connect(server.http_url(), "t");
      if (link.ok()) co_return std::nullopt;
      co_return link.error();
    }());
    if (!error) {
      ADD_FAILURE() << c.scenario << " connected";
      continue;
    }
    std::string url = "ws://127.0.0.1:" + std::to_string(server.port()) + "/signal";
    EXPECT_EQ(error->message(), "connect to " + url);
    ASSERT_EQ(error->causes().size(), 1u);
    if (c.cause) {
      EXPECT_EQ(error->causes()[0], c.cause);
    } else {
      EXPECT_FALSE(error->causes()[0].empty());
    }
  }
}

TEST(SignalCloud, TokenThatCannotBeAHeaderFailsBeforeConnecting) {
  run([]() -> asio::awaitable<void> {
    asio::ip::tcp::acceptor acceptor(co_await asio::this_coro::executor,
                                     {asio::ip::make_address("127.0.0.1"), 0});
    std::string base = "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
    auto link = co_await signal::connect(base, "vlt_\r\nX-Injected: 1");
    EXPECT_FALSE(link.ok());
    EXPECT_EQ(link.error().message(), "connect to ws" + base.substr(4) + "/signal");
    acceptor.non_blocking(true);
    boost::system::error_code ec;
    acceptor.accept(ec);
    EXPECT_EQ(ec, asio::error::would_block) << "a connection was made";
  }());
}

TEST(SignalCloud, ConnectGivesUpAfterItsTimeLimit) {
  run([]() -> asio::awaitable<void> {
    // Accepts the TCP connection (the backlog does) but never answers the handshake.
    asio::ip::tcp::acceptor acceptor(co_await asio::this_coro::executor,
                                     {asio::ip::make_address("127.0.0.1"), 0});
    std::string base = "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
    signal::CloudOptions options;
    options.connect_time_limit = 200ms;
    auto link = co_await signal::connect(base, "t", options);
    EXPECT_FALSE(link.ok());
    if (!link.ok()) {
      EXPECT_EQ(link.error().message(), "connect to ws" + base.substr(4) + "/signal: timed out");
      EXPECT_TRUE(link.error().causes().empty());
    }
  }());
}

TEST(SignalCloud, FullInboundQueueEndsTheLink) {
  PythonServer server("signal_server.py", {"flood"});
  run([&]() -> asio::awaitable<void> {
    auto link = co_await signal::connect(server.http_url(), "t");
    if (!link.ok()) {
      ADD_FAILURE() << link.error().joined();
      co_return;
    }
    // Read nothing until the pump has ended; then the 32 queued signals are still there.
    co_await rt::with_timeout(link.value().sender.closed(), kWait);
    for (int i = 0; i < 32; ++i) {
      EXPECT_EQ(label(co_await next(link.value())), std::to_string(i));
    }
    EXPECT_FALSE(co_await next(link.value()));
  }());
}

TEST(SignalCloud, SilenceEndsTheLinkButAnyFrameRestartsTheClock) {
  struct Case {
    const char* scenario;
    bool alive;  // whether the signal after 1.5 s arrives
  } cases[] = {{"silent", false}, {"keepalive", true}};
  for (const auto& c : cases) {
    PythonServer server("signal_server.py", {c.scenario});
    run([&]() -> asio::awaitable<void> {
      signal::CloudOptions options;
      options.ping_period = 100ms;
      options.silence_limit = 400ms;
      auto link = co_await signal::connect(server.http_url(), "t", options);
      if (!link.ok()) {
        ADD_FAILURE() << link.error().joined();
        co_return;
      }
      auto signal = co_await next(link.value());
      EXPECT_EQ(label(signal), c.alive ? "after" : "") << c.scenario;
      EXPECT_EQ(signal.has_value(), c.alive) << c.scenario;
    }());
  }
}

TEST(SignalCloud, SpeaksTlsWithTheGivenTrust) {
  auto [dir, cert, key] = testing::loopback_certificate("signal_tls");
  ASSERT_FALSE(cert.empty()) << "openssl could not make a certificate";
  PythonServer server("signal_server.py", {"echo", cert, key});
  std::string base = "https://127.0.0.1:" + std::to_string(server.port());
  run([&]() -> asio::awaitable<void> {
    // The system trust store does not know the test certificate.
    auto untrusted = co_await signal::connect(base, "t");
    EXPECT_FALSE(untrusted.ok());
    signal::CloudOptions options;
    auto trust = tls_config_trusting(cert);
    EXPECT_TRUE(trust.ok());
    options.tls = trust.value();
    auto link = co_await signal::connect(base, "t", options);
    if (!link.ok()) {
      ADD_FAILURE() << link.error().joined();
      co_return;
    }
    EXPECT_EQ(reason(co_await next(link.value())), "Bearer t");
  }());
  std::filesystem::remove_all(dir);
}

// ---- the local link

struct LocalPair {
  signal::LocalStream ours;
  Signaling link;
};

asio::awaitable<LocalPair> local_pair(std::string buffered = {}) {
  auto executor = co_await asio::this_coro::executor;
  signal::LocalStream ours(executor), theirs(executor);
  asio::local::connect_pair(ours, theirs);
  co_return LocalPair{std::move(ours), signal::lines(std::move(theirs), std::move(buffered))};
}

std::string line_of(const Signal& signal) {
  return json::to_string(signal) + "\n";
}

TEST(SignalLocal, CarriesLinesBothWays) {
  ::testing::internal::CaptureStderr();
  run([]() -> asio::awaitable<void> {
    auto [ours, link] = co_await local_pair(line_of(close_signal("buffered")));
    std::string big = json::to_string(close_signal("big", ""));
    big.insert(big.size() - 2, signal::kMaxSignalBytes - big.size(), 'x');
    std::string input = big + "\n" + R"({"type":"ping"} trailing)" + "\n" + "\n" +
                        line_of(Signal(signalling::Pong{})) + line_of(close_signal("last"));
    co_await asio::async_write(ours, asio::buffer(input), asio::use_awaitable);
    EXPECT_EQ(label(co_await next(link)), "buffered");
    auto received = co_await next(link);
    EXPECT_EQ(label(received), "big");
    EXPECT_EQ(json::to_string(*received), big);
    auto pong = co_await next(link);
    EXPECT_TRUE(pong && std::holds_alternative<signalling::Pong>(*pong));
    EXPECT_EQ(label(co_await next(link)), "last");

    EXPECT_TRUE(co_await link.sender.send(close_signal("out", "x")));
    asio::streambuf written;
    co_await asio::async_read_until(ours, written, '\n', asio::use_awaitable);
    std::string text(asio::buffers_begin(written.data()), asio::buffers_end(written.data()));
    EXPECT_EQ(text, line_of(close_signal("out", "x")));
  }());
  std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 2) << errors;
  EXPECT_TRUE(errors.starts_with("signal: ")) << errors;
}

TEST(SignalLocal, BadLinesEndTheLink) {
  std::string over = json::to_string(close_signal("big", ""));
  over.insert(over.size() - 2, signal::kMaxSignalBytes + 1 - over.size(), 'x');
  struct Case {
    const char* name;
    std::string input;
  } cases[] = {
      {"one byte over the limit", over + "\n"},
      {"unterminated last line", line_of(close_signal("first")) + R"({"type":"ping"})"},
      {"invalid UTF-8", line_of(close_signal("first")) + "{\"type\":\"ping\"}\xff\n"},
  };
  for (auto& c : cases) {
    run([&]() -> asio::awaitable<void> {
      auto [ours, link] = co_await local_pair();
      co_await asio::async_write(ours, asio::buffer(c.input), asio::use_awaitable);
      ours.shutdown(asio::socket_base::shutdown_send);
      std::optional<Signal> signal;
      while ((signal = co_await next(link))) {
        EXPECT_EQ(label(signal), "first") << c.name;
      }
      // The end of the link reaches the sending side too.
      EXPECT_FALSE(co_await link.sender.send(close_signal("late"))) << c.name;
    }());
  }
}

TEST(SignalLocal, ReaderWaitsForTheCallerInsteadOfEnding) {
  run([]() -> asio::awaitable<void> {
    auto [ours, link] = co_await local_pair();
    constexpr int kLines = 3 * signal::kQueueCapacity;
    std::string input;
    for (int i = 0; i < kLines; ++i)
      input += line_of(close_signal(std::to_string(i)));
    co_await asio::async_write(ours, asio::buffer(input), asio::use_awaitable);
    // The pump fills the queue and waits there before anything is taken.
    auto deadline = std::chrono::steady_clock::now() + kWait;
    while (link.receiver.size() < signal::kQueueCapacity &&
           std::chrono::steady_clock::now() < deadline) {
      co_await rt::sleep_for(10ms);
    }
    EXPECT_EQ(link.receiver.size(), signal::kQueueCapacity);
    for (int i = 0; i < kLines; ++i) {
      EXPECT_EQ(label(co_await next(link)), std::to_string(i));
    }
  }());
}

}  // namespace
}  // namespace vornalith::peer
