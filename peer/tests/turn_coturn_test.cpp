// The TURN client against Debian's coturn, started here on loopback over UDP, TCP and TLS, with
// the time-limited HMAC-SHA1 credentials that the cloud mints, and turnutils_peer as the peer that
// echoes every datagram back.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "peer/tests/coturn_support.hpp"
#include "peer/tls_config.hpp"
#include "peer/turn_relay.hpp"
#include "rt/queue.hpp"
#include "rt/select.hpp"

namespace vornalith::turn {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::CoturnServer;
using testing::first_of;
using testing::Tap;

constexpr auto kEchoWait = 300ms;
constexpr int kEchoAttempts = 10;
constexpr int kStaleNonceSeconds = 2;

// coturn with UDP, TCP and TLS listeners, and a turnutils_peer echo peer, for the whole suite.
class Coturn : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto failure = coturn_.start("coturn", {"--stale-nonce=" + std::to_string(kStaleNonceSeconds)});
    ASSERT_EQ(failure, "");
    port_ = coturn_.port();
    tls_port_ = coturn_.tls_port();
    peer_port_ = testing::free_port();
    // Two echo peers on different addresses: permissions are per address.
    peer_pid_ = testing::start_process(
        {"turnutils_peer", "-L", "127.0.0.1", "-p", std::to_string(peer_port_)},
        coturn_.dir() / "peer.out");
    other_peer_pid_ = testing::start_process(
        {"turnutils_peer", "-L", "127.0.0.2", "-p", std::to_string(peer_port_)},
        coturn_.dir() / "other_peer.out");
    peer_ = *stun::SocketAddress::parse("127.0.0.1", peer_port_);
    other_peer_ = *stun::SocketAddress::parse("127.0.0.2", peer_port_);
    ASSERT_GT(peer_pid_, 0);
    ASSERT_GT(other_peer_pid_, 0);
  }

  static void TearDownTestSuite() {
    testing::stop_process(peer_pid_);
    testing::stop_process(other_peer_pid_);
    coturn_.stop();
  }

  Server server(Transport transport, const std::string& password = "") {
    auto [username, credential] = coturn_.credentials();
    Server s;
    s.host = transport == Transport::Tls ? "localhost" : "127.0.0.1";
    s.port = transport == Transport::Tls ? tls_port_ : port_;
    s.transport = transport;
    s.username = username;
    s.credential = password.empty() ? credential : password;
    return s;
  }

  std::shared_ptr<peer::TlsContext> trust() {
    return peer::tls_config_trusting(coturn_.cert()).value();
  }

  template <class T>
  T run(asio::awaitable<T> body) {
    asio::io_context io;
    std::optional<T> out;
    std::exception_ptr failure;
    asio::co_spawn(io, std::move(body), [&](std::exception_ptr e, T value) {
      failure = e;
      if (!e) out.emplace(std::move(value));
    });
    io.run_for(30s);
    if (failure) std::rethrow_exception(failure);
    EXPECT_TRUE(out) << "did not finish";
    return std::move(*out);
  }

  static inline CoturnServer coturn_;
  static inline std::uint16_t port_ = 0, tls_port_ = 0, peer_port_ = 0;
  static inline pid_t peer_pid_ = -1, other_peer_pid_ = -1;
  static inline stun::SocketAddress peer_, other_peer_;
};

// Sends datagrams through the relay to the echo peer and waits for each to come back.
// `peers` lists the peer of each round; before the last one the client pauses for `pause`.
asio::awaitable<std::string> echo_through(Server server, std::shared_ptr<peer::TlsContext> tls,
                                          std::vector<stun::SocketAddress> peers,
                                          std::chrono::seconds pause) {
  int rounds = static_cast<int>(peers.size());
  auto [packets_in, packets] = rt::channel<Packet>(64);
  // Named, not a temporary inside the co_await expression: GCC 12 destroys such temporaries twice.
  PacketSink sink = [tx = packets_in](Packet p) { (void)tx.try_send(std::move(p)); };
  auto relay = co_await allocate(std::move(server), std::move(sink), std::move(tls));
  if (!relay) co_return "allocate: " + relay.error().joined();
  std::string log;
  for (int i = 0; i < rounds; ++i) {
    stun::SocketAddress peer = peers[i];
    if (i == rounds - 1 && pause.count() > 0) co_await rt::sleep_for(pause);
    std::string text = "datagram " + std::to_string(i);
    Bytes data(text.begin(), text.end());
    // A datagram may be lost before the permission or the new nonce is in place: send again. Late
    // echoes of an earlier round are passed over.
    std::optional<Packet> echoed;
    for (int attempt = 0; attempt < kEchoAttempts && !echoed; ++attempt) {
      (void)relay.value().queue.try_send(Outgoing{peer, data});
      auto deadline = std::chrono::steady_clock::now() + kEchoWait;
      while (!echoed) {
        std::optional<std::optional<Packet>> got;
        try {
          got = co_await rt::with_timeout(packets.recv(),
                                          deadline - std::chrono::steady_clock::now());
        } catch (const boost::system::system_error&) {
          break;
        }
        if (*got && (*got)->data == data) echoed = std::move(**got);
      }
    }
    if (!echoed) co_return log + "no echo for " + text;
    if (echoed->source != peer || echoed->destination != relay.value().relayed) {
      co_return log + "wrong addresses for " + text;
    }
    log += "echo " + std::to_string(i) + ";";
  }
  co_return log;
}

// Echoes four datagrams through the tap, lets go of the relay and waits for the release's answer.
asio::awaitable<void> echo_then_release(Tap& tap, Server server, stun::SocketAddress peer,
                                        std::string& log) {
  std::vector<stun::SocketAddress> peers(4, peer);
  log = co_await echo_through(server, nullptr, peers, 0s);
  for (int i = 0; i < 200; ++i) {
    auto notes = tap.notes();
    if (first_of(notes, "s Refresh success") < notes.size()) break;
    co_await rt::sleep_for(10ms);
  }
  tap.close();
}

TEST_F(Coturn, WireShowsPermissionSendChannelDataAndRelease) {
  asio::io_context io;
  Tap tap(io.get_executor(), port_);
  Server s = server(Transport::Udp);
  s.port = tap.port();
  std::string log;
  asio::co_spawn(io, echo_then_release(tap, s, peer_, log), asio::detached);
  io.run_for(30s);
  EXPECT_EQ(log, "echo 0;echo 1;echo 2;echo 3;");

  const auto notes = tap.notes();
  std::string all;
  for (const auto& n : notes)
    all += n + "\n";
  SCOPED_TRACE(all);
  std::size_t permission = first_of(notes, "c CreatePermission request");
  ASSERT_LT(permission + 2, notes.size());
  EXPECT_EQ(notes[first_of(notes, "c Send indication")], "c Send indication");
  std::vector<std::string> client;
  for (std::size_t i = permission; i < notes.size(); ++i) {
    if (notes[i].starts_with("c ")) client.push_back(notes[i]);
  }
  ASSERT_GE(client.size(), 3u);
  EXPECT_EQ(client[1], "c Send indication");
  EXPECT_EQ(client[2], "c ChannelBind request");
  std::size_t bound = first_of(notes, "s ChannelBind success");
  std::size_t channel_data = first_of(notes, "c ChannelData");
  ASSERT_LT(channel_data, notes.size());
  EXPECT_LT(bound, channel_data);
  EXPECT_EQ(first_of(notes, "c Send indication", channel_data), notes.size());
  EXPECT_LT(first_of(notes, "s ChannelData"), notes.size());
  EXPECT_EQ(client.back(), "c Refresh request lifetime=0");
  EXPECT_LT(first_of(notes, "s Refresh success"), notes.size());
}

TEST_F(Coturn, RelaysOverEveryTransport) {
  for (Transport t : {Transport::Udp, Transport::Tcp, Transport::Tls}) {
    SCOPED_TRACE(std::string(to_string(t)));
    auto log = run(echo_through(server(t), trust(), {peer_, peer_, peer_, peer_}, 0s));
    EXPECT_EQ(log, "echo 0;echo 1;echo 2;echo 3;");
  }
}

TEST_F(Coturn, WrongPasswordFails) {
  auto outcome = run([&]() -> asio::awaitable<std::string> {
    PacketSink ignore = [](Packet) {};
    auto relay = co_await allocate(server(Transport::Udp, "wrong"), std::move(ignore));
    co_return relay ? "allocated" : relay.error().joined();
  }());
  EXPECT_EQ(outcome, "TURN allocation failed with error Some(401)");
}

TEST_F(Coturn, TlsChecksTheServerName) {
  Server s = server(Transport::Tls);
  s.host = "127.0.0.1";  // the certificate names localhost only
  auto outcome = run([&]() -> asio::awaitable<std::string> {
    PacketSink ignore = [](Packet) {};
    auto relay = co_await allocate(s, std::move(ignore), trust());
    co_return relay ? "allocated" : relay.error().joined();
  }());
  EXPECT_NE(outcome, "allocated");
  // Without the test's certificate the system trust store does not know it.
  s.host = "localhost";
  outcome = run([&]() -> asio::awaitable<std::string> {
    PacketSink ignore = [](Packet) {};
    auto relay = co_await allocate(s, std::move(ignore));
    co_return relay ? "allocated" : relay.error().joined();
  }());
  EXPECT_NE(outcome, "allocated");
}

TEST_F(Coturn, StaleNonceIsLearnedAndRequestsRetried) {
  // After the pause the nonce is stale: the CreatePermission for the second peer's address gets a
  // 438, and only its retry with the new nonce lets the datagram through before the next refresh.
  auto log = run(echo_through(server(Transport::Udp), nullptr, {peer_, other_peer_},
                              std::chrono::seconds(kStaleNonceSeconds + 1)));
  EXPECT_EQ(log, "echo 0;echo 1;");
}

}  // namespace
}  // namespace vornalith::turn
