// The HTTP front against clients that send too much, too slowly or nothing at all: the answers
// it gives (400, 408, 413, 431, 503), the time limits that close connections, the caps on
// connections and on memory for bodies, and a well-behaved client served all along. The front
// runs in this process on loopback with its time limits shortened.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "cloud/http_front.hpp"
#include "rt/runtime.hpp"

namespace vornalith::cloud {
namespace http_limits_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A client socket, closed with the value.
class Client {
 public:
  // Connects from `source` (any 127.x.y.z address) to the port; invalid when refused.
  Client(std::uint16_t port, const char* source = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // What arrives until the server closes, or `within` passes; `closed` tells which.
  std::string read_all(Clock::duration within, bool* closed = nullptr) {
    std::string got;
    auto end = Clock::now() + within;
    if (closed) *closed = false;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      if (left.count() <= 0) return got;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return got;
      char buffer[16384];
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) {
        if (closed) *closed = true;
        return got;
      }
      got.append(buffer, static_cast<std::size_t>(n));
    }
  }
  // One whole response of a kept-alive connection (its head and Content-Length bytes of body).
  std::string read_response(Clock::duration within) {
    std::string got;
    auto end = Clock::now() + within;
    while (Clock::now() < end) {
      auto head_end = got.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        std::string head = got.substr(0, head_end);
        for (char& c : head)
          c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        auto at = head.find("content-length: ");
        std::size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
        if (got.size() >= head_end + 4 + length) return got;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buffer[4096];
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return got;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
  }
  [[nodiscard]] bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

std::string status_line(const std::string& response) {
  return response.substr(0, response.find("\r\n"));
}

const std::string kGet = "GET /api/me HTTP/1.1\r\nhost: a\r\n\r\n";

class HttpLimits : public ::testing::Test {
 protected:
  static constexpr auto kShort = 400ms;

  void start(server::ServeLimits limits) {
    front_ = std::make_shared<server::Front>();
    front_->public_url = "http://127.0.0.1/";
    front_->sign_in = [](Request) -> boost::asio::awaitable<Response> {
      co_return server::text_response(404, "no sign-in here");
    };
    front_->api = [](Request r) -> Outcome {
      return server::text_response(200, "seen " + std::to_string(r.body.size()));
    };
    boost::asio::ip::tcp::acceptor listener(
        runtime_.executor(),
        boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    port_ = listener.local_endpoint().port();
    rt::spawn(runtime_.executor(), server::serve(std::move(listener), front_, limits));
  }
  static server::ServeLimits short_limits() {
    server::ServeLimits limits;
    limits.head = kShort;
    limits.body = kShort;
    limits.idle = kShort;
    limits.write = kShort;
    return limits;
  }
  // A well-behaved request on a new connection: its status line.
  std::string polite(const char* source = "127.0.0.1") {
    Client c(port_, source);
    c.send(kGet);
    return status_line(c.read_response(5s));
  }
  void TearDown() override {
    runtime_.stop();
    runtime_.join();
  }

  rt::Runtime runtime_{2};
  std::shared_ptr<server::Front> front_;
  std::uint16_t port_ = 0;
};

TEST_F(HttpLimits, HeadsThatCannotBeTakenAreAnsweredThenClosed) {
  start({});
  std::string many_fields = "GET / HTTP/1.1\r\n";
  for (int i = 0; i < 2000; ++i)
    many_fields += "a:\r\n";
  std::string fields_in_size = "GET / HTTP/1.1\r\n";
  for (std::size_t i = 0; i <= server::kMaxRequestHeaderFields; ++i)
    fields_in_size += "x-" + std::to_string(i) + ": 1\r\n";
  struct Case {
    std::string what, head, status;
  };
  const std::vector<Case> cases = {
      {"a 9,000-byte field", "GET / HTTP/1.1\r\nx-big: " + std::string(9000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"2,000 fields", many_fields + "\r\n", "HTTP/1.1 431 Request Header Fields Too Large"},
      {"one field too many, small", fields_in_size + "\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"length and chunked",
       "POST /api/x HTTP/1.1\r\ncontent-length: 5\r\ntransfer-encoding: chunked\r\n\r\nhello",
       "HTTP/1.1 400 Bad Request"},
      {"chunked and length",
       "POST /api/x HTTP/1.1\r\ntransfer-encoding: chunked\r\ncontent-length: 5\r\n\r\nhello",
       "HTTP/1.1 400 Bad Request"},
      {"the same length twice",
       "POST /api/x HTTP/1.1\r\ncontent-length: 5\r\ncontent-length: 5\r\n\r\nhello",
       "HTTP/1.1 400 Bad Request"},
      {"two lengths", "POST /api/x HTTP/1.1\r\ncontent-length: 5\r\ncontent-length: 6\r\n\r\nhello",
       "HTTP/1.1 400 Bad Request"},
      {"a length list", "POST /api/x HTTP/1.1\r\ncontent-length: 5, 5\r\n\r\nhello",
       "HTTP/1.1 400 Bad Request"},
      {"a negative length", "POST /api/x HTTP/1.1\r\ncontent-length: -1\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"a coding that is not chunked", "POST /api/x HTTP/1.1\r\ntransfer-encoding: gzip\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"not HTTP", "HELLO\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"a declared body over 1 MiB", "POST /api/x HTTP/1.1\r\ncontent-length: 1048577\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Client client(port_);
    client.send(c.head);
    bool closed = false;
    std::string answer = client.read_all(5s, &closed);
    EXPECT_EQ(status_line(answer), c.status);
    EXPECT_TRUE(closed);
  }
  EXPECT_EQ(polite(), "HTTP/1.1 200 OK");
}

TEST_F(HttpLimits, SlowAndIdleConnectionsAreClosedInTime) {
  start(short_limits());
  // Each connection is closed within its limit plus the refused answer's linger.
  const auto within = kShort + server::kRefusedBodyLinger + 2s;
  struct Case {
    std::string what, sent, status;
  };
  const std::vector<Case> cases = {
      {"nothing sent", "", ""},
      {"half a head", "GET /api/me HTTP/1.1\r\nhost:", "HTTP/1.1 408 Request Timeout"},
      {"half a body", "POST /api/x HTTP/1.1\r\ncontent-length: 100\r\n\r\n0123456789",
       "HTTP/1.1 413 Payload Too Large"},
      {"half a chunked body", "POST /api/x HTTP/1.1\r\ntransfer-encoding: chunked\r\n\r\n5\r\nab",
       "HTTP/1.1 413 Payload Too Large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Client client(port_);
    client.send(c.sent);
    bool closed = false;
    auto began = Clock::now();
    std::string answer = client.read_all(within, &closed);
    EXPECT_TRUE(closed);
    EXPECT_GE(Clock::now() - began, kShort - 50ms);
    EXPECT_EQ(status_line(answer), c.status);
  }

  // A kept-alive connection is served, then closed once it stays idle.
  Client kept(port_);
  kept.send(kGet);
  EXPECT_EQ(status_line(kept.read_response(5s)), "HTTP/1.1 200 OK");
  kept.send(kGet);
  EXPECT_EQ(status_line(kept.read_response(5s)), "HTTP/1.1 200 OK");
  bool closed = false;
  EXPECT_EQ(kept.read_all(within, &closed), "");
  EXPECT_TRUE(closed);

  // A head that trickles in byte by byte is still bound by the head's limit.
  Client trickle(port_);
  auto began = Clock::now();
  bool sending = true;
  for (char c : std::string("GET /api/me HTTP/1.1\r\nx-long: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa")) {
    if (!trickle.send(std::string_view(&c, 1))) sending = false;
    std::this_thread::sleep_for(30ms);
    if (Clock::now() - began > 3s) break;
  }
  (void)sending;
  EXPECT_EQ(status_line(trickle.read_all(within, &closed)), "HTTP/1.1 408 Request Timeout");
  EXPECT_LT(Clock::now() - began, kShort + within);
}

TEST_F(HttpLimits, ConnectionsAreCappedByAddressAndInTotal) {
  server::ServeLimits limits;
  limits.per_address = 3;
  limits.connections = 5;
  start(limits);
  std::vector<std::unique_ptr<Client>> held;
  auto hold = [&](const char* source) {
    held.push_back(std::make_unique<Client>(port_, source));
    // A request answered shows the connection was admitted.
    held.back()->send(kGet);
    return status_line(held.back()->read_response(5s));
  };
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(hold("127.0.0.1"), "HTTP/1.1 200 OK");
  EXPECT_EQ(polite("127.0.0.1"), "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(hold("127.0.0.2"), "HTTP/1.1 200 OK");
  EXPECT_EQ(hold("127.0.0.3"), "HTTP/1.1 200 OK");
  EXPECT_EQ(polite("127.0.0.4"), "HTTP/1.1 503 Service Unavailable");
  // A connection that ends gives its place back.
  held.front().reset();
  std::string answer;
  for (int attempt = 0; attempt < 50 && answer != "HTTP/1.1 200 OK"; ++attempt) {
    std::this_thread::sleep_for(20ms);
    answer = polite("127.0.0.1");
  }
  EXPECT_EQ(answer, "HTTP/1.1 200 OK");
}

TEST_F(HttpLimits, LargeBodiesShareABoundedBudget) {
  server::ServeLimits limits;
  limits.body_budget = 2 * server::kMaxRequestBodyBytes;
  start(limits);
  auto head = [](std::size_t length) {
    return "POST /api/x HTTP/1.1\r\ncontent-length: " + std::to_string(length) + "\r\n\r\n";
  };
  // Two bodies of 1 MiB under way take the whole budget.
  Client first(port_), second(port_);
  first.send(head(server::kMaxRequestBodyBytes) + "abc");
  second.send(head(server::kMaxRequestBodyBytes) + "abc");
  std::this_thread::sleep_for(200ms);
  Client third(port_);
  third.send(head(server::kMaxRequestBodyBytes));
  EXPECT_EQ(status_line(third.read_all(5s)), "HTTP/1.1 503 Service Unavailable");
  // Small bodies need no share.
  Client small(port_);
  small.send(head(5) + "hello");
  EXPECT_EQ(status_line(small.read_response(5s)), "HTTP/1.1 200 OK");
  // A finished body gives its share back.
  first.send(std::string(server::kMaxRequestBodyBytes - 3, 'x'));
  EXPECT_EQ(status_line(first.read_response(10s)), "HTTP/1.1 200 OK");
  // The share goes back as the request's handling ends, just after its answer was written.
  std::string answer;
  for (int attempt = 0; attempt < 50 && status_line(answer) != "HTTP/1.1 200 OK"; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(20ms);
    Client fourth(port_);
    fourth.send(head(server::kMaxRequestBodyBytes) +
                std::string(server::kMaxRequestBodyBytes, 'y'));
    answer = fourth.read_response(10s);
  }
  EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
  EXPECT_NE(answer.find("seen 1048576"), std::string::npos);
}

}  // namespace http_limits_test
}  // namespace vornalith::cloud
