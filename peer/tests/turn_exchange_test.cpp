// The connection's exchanges against small scripted servers on loopback.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <functional>

#include "peer/turn_connection.hpp"

namespace vornalith::turn {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using namespace std::chrono_literals;

constexpr auto kTestLimit = 10s;
const auto kRelayed = *stun::SocketAddress::parse("203.0.113.5", 49152);

Credentials server_credentials(const char* nonce) {
  Credentials c{"user", "pass", "", "", {}};
  c.learn(stun::Message{}.with(stun::kRealm, "example.org").with(stun::kNonce, nonce));
  return c;
}

// Answers the n-th datagram it receives (from 0) with whatever `script` gives; keeps them all.
struct UdpServer {
  using Script = std::function<std::vector<Bytes>(std::size_t n, const stun::Message& request)>;

  UdpServer(asio::io_context& io, Script s)
      : socket(io, udp::endpoint(asio::ip::address_v4::loopback(), 0)), script(std::move(s)) {
    asio::co_spawn(io, serve(), asio::detached);
  }
  asio::awaitable<void> serve() {
    std::array<std::uint8_t, 2048> buffer;
    udp::endpoint from;
    for (;;) {
      auto [error, n] = co_await socket.async_receive_from(asio::buffer(buffer), from,
                                                           asio::as_tuple(asio::use_awaitable));
      if (error) co_return;
      received.emplace_back(buffer.begin(), buffer.begin() + n);
      auto request = stun::Message::decode(received.back());
      if (!request) continue;
      for (const Bytes& reply : script(received.size() - 1, *request)) {
        co_await socket.async_send_to(asio::buffer(reply), from, asio::use_awaitable);
      }
    }
  }
  Server server() const {
    return Server{"127.0.0.1", "user", "pass", socket.local_endpoint().port(), Transport::Udp};
  }

  udp::socket socket;
  Script script;
  std::vector<Bytes> received;
};

Bytes unauthorized(const stun::Message& request, int code, const char* nonce) {
  return stun::Message{{}, request.transaction, stun::kError, request.method}
      .with_error_code(code, "")
      .with(stun::kRealm, "example.org")
      .with(stun::kNonce, nonce)
      .encode();
}

Bytes allocated(const stun::Message& request, const Credentials* signer) {
  auto answer = stun::Message{{}, request.transaction, stun::kSuccess, request.method}
                    .with_address(stun::kXorRelayedAddress, kRelayed)
                    .with(stun::kLifetime, std::array<std::uint8_t, 4>{0, 0, 0x0E, 0x10});
  return signer ? answer.encode(ByteView(signer->key)) : answer.encode();
}

template <class T>
T run(asio::io_context& io, asio::awaitable<T> body) {
  std::optional<T> out;
  asio::co_spawn(io, std::move(body), [&](std::exception_ptr e, T value) {
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(value));
    io.stop();
  });
  io.run_for(kTestLimit);
  EXPECT_TRUE(out) << "did not finish";
  return out ? std::move(*out) : T{};
}

std::string allocate_with(asio::io_context& io, const Server& server) {
  return run(io, [&]() -> asio::awaitable<std::string> {
    auto connection = co_await Connection::open(server);
    if (!connection) co_return connection.error().joined();
    auto allocation = co_await connection.value().allocate();
    if (!allocation) co_return allocation.error().joined();
    co_return allocation.value().relayed.to_string() + " " +
        std::to_string(allocation.value().lifetime);
  }());
}

std::vector<std::uint16_t> types(const Bytes& wire) {
  std::vector<std::uint16_t> out;
  auto message = stun::Message::decode(wire);
  for (const auto& a : message->attributes)
    out.push_back(a.type);
  return out;
}

TEST(TurnExchange, ChallengeThenStaleNonceThenSuccess) {
  asio::io_context io;
  Credentials fresh = server_credentials("n2");
  UdpServer server(io, [&](std::size_t n, const stun::Message& request) -> std::vector<Bytes> {
    if (n == 0) return {unauthorized(request, 401, "n1")};
    if (n == 1) return {unauthorized(request, 438, "n2")};
    return {allocated(request, &fresh)};
  });
  EXPECT_EQ(allocate_with(io, server.server()), "203.0.113.5:49152 3600");

  ASSERT_EQ(server.received.size(), 3u);
  auto first = stun::Message::decode(server.received[0]);
  auto second = stun::Message::decode(server.received[1]);
  auto third = stun::Message::decode(server.received[2]);
  EXPECT_NE(first->transaction, second->transaction);
  EXPECT_NE(second->transaction, third->transaction);
  EXPECT_EQ(types(server.received[0]),
            (std::vector<std::uint16_t>{stun::kRequestedTransport, stun::kFingerprint}));
  std::vector<std::uint16_t> credentialed = {
      stun::kRequestedTransport, stun::kUsername,   stun::kRealm, stun::kNonce,
      stun::kMessageIntegrity,   stun::kFingerprint};
  EXPECT_EQ(types(server.received[1]), credentialed);
  EXPECT_EQ(types(server.received[2]), credentialed);
  auto nonce = third->get(stun::kNonce);
  EXPECT_EQ(std::string(nonce->begin(), nonce->end()), "n2");
  EXPECT_TRUE(fresh.verifies(server.received[2]));
  EXPECT_EQ(first->get(stun::kRequestedTransport)->size(), 4u);
  EXPECT_EQ((*first->get(stun::kRequestedTransport))[0], 17);
}

TEST(TurnExchange, AllocationFailures) {
  struct Case {
    const char* name;
    UdpServer::Script script;
    std::string outcome;
  } cases[] = {
      {"success without a challenge",
       [](std::size_t, const stun::Message& r) {
         return std::vector<Bytes>{allocated(r, nullptr)};
       },
       "TURN server did not ask for credentials"},
      {"a second stale nonce",
       [](std::size_t n, const stun::Message& r) {
         return std::vector<Bytes>{unauthorized(r, n == 0 ? 401 : 438, "n")};
       },
       "TURN allocation failed with error Some(438)"},
      {"a success without a relayed address",
       [](std::size_t n, const stun::Message& r) {
         if (n == 0) return std::vector<Bytes>{unauthorized(r, 401, "n1")};
         Credentials c = server_credentials("n1");
         return std::vector<Bytes>{
             stun::Message{{}, r.transaction, stun::kSuccess, r.method}.encode(ByteView(c.key))};
       },
       "no relayed address"},
  };
  for (auto& c : cases) {
    asio::io_context io;
    UdpServer server(io, c.script);
    EXPECT_EQ(allocate_with(io, server.server()), c.outcome) << c.name;
  }
}

TEST(TurnExchange, UnverifiedAnswersAndOtherFramesAreDiscarded) {
  asio::io_context io;
  Credentials signer = server_credentials("n1");
  Credentials stranger = signer;
  stranger.password = "other";
  stranger.learn(stun::Message{});
  UdpServer server(io, [&](std::size_t n, const stun::Message& request) -> std::vector<Bytes> {
    if (n == 0) return {unauthorized(request, 401, "n1")};
    if (n == 1) {
      // ChannelData, a Data indication, and the answer without integrity and with another key.
      return {Bytes{0x40, 0x00, 0x00, 0x01, 9, 0, 0, 0},
              stun::Message::make(stun::kData, stun::kIndication).encode(),
              allocated(request, nullptr), allocated(request, &stranger)};
    }
    return {allocated(request, &signer)};
  });
  EXPECT_EQ(allocate_with(io, server.server()), "203.0.113.5:49152 3600");
  ASSERT_EQ(server.received.size(), 3u);
  // The retransmission is the same bytes.
  EXPECT_EQ(server.received[1], server.received[2]);
}

TEST(TurnExchange, HostWithoutIpv4Address) {
  asio::io_context io;
  Server server{"::1", "user", "pass", 3478, Transport::Udp};
  EXPECT_EQ(allocate_with(io, server), "resolve TURN server");
}

TEST(TurnExchange, SilentStreamServerGetsThreeTransmissions) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  std::size_t received = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto socket = co_await acceptor.async_accept(asio::use_awaitable);
        std::array<std::uint8_t, 4096> buffer;
        for (;;) {
          auto [error, n] = co_await socket.async_read_some(asio::buffer(buffer),
                                                            asio::as_tuple(asio::use_awaitable));
          if (error) co_return;
          received += n;
        }
      },
      asio::detached);
  Server server{"127.0.0.1", "user", "pass", acceptor.local_endpoint().port(), Transport::Tcp};
  std::size_t request_size = allocate_request().encode().size();
  EXPECT_EQ(allocate_with(io, server), "TURN server did not answer");
  EXPECT_EQ(received, 3 * request_size);
}

TEST(TurnExchange, StreamReaderFramesChannelDataAndMessages) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  Bytes message = stun::Message::make(stun::kBinding, stun::kSuccess).encode();  // 28 bytes
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto socket = co_await acceptor.async_accept(asio::use_awaitable);
        const Bytes head{0x40, 0x00, 0x00, 0x05, 1, 2, 3, 4, 5, 0, 0, 0, 0x40, 0x01, 0x00, 0x00};
        const Bytes cut_short{0x00, 0x01, 0x00, 0x08, 0x21};
        Bytes stream;
        stream.reserve(head.size() + message.size() + cut_short.size());
        stream.insert(stream.end(), head.begin(), head.end());
        stream.insert(stream.end(), message.begin(), message.end());
        stream.insert(stream.end(), cut_short.begin(), cut_short.end());
        // In pieces, so that the reader must put frames together.
        for (std::size_t at = 0; at < stream.size(); at += 7) {
          std::size_t n = std::min<std::size_t>(7, stream.size() - at);
          co_await asio::async_write(socket, asio::buffer(stream.data() + at, n),
                                     asio::use_awaitable);
        }
      },
      asio::detached);
  Server server{"127.0.0.1", "user", "pass", acceptor.local_endpoint().port(), Transport::Tcp};
  auto frames = run(io, [&]() -> asio::awaitable<std::vector<Bytes>> {
    auto connection = co_await Connection::open(server);
    std::vector<Bytes> out;
    if (!connection) co_return out;
    while (auto frame = co_await connection.value().next_frame())
      out.push_back(*frame);
    co_return out;
  }());
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0], (Bytes{0x40, 0x00, 0x00, 0x05, 1, 2, 3, 4, 5, 0, 0, 0}));
  EXPECT_EQ(frames[1], (Bytes{0x40, 0x01, 0x00, 0x00}));
  EXPECT_EQ(frames[2], message);
}

}  // namespace
}  // namespace vornalith::turn
