// The TURN client against Debian's coturn, started here on loopback over UDP, TCP and TLS, with
// the time-limited HMAC-SHA1 credentials that the cloud mints, and turnutils_peer as the peer that
// echoes every datagram back.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "peer/tls_config.hpp"
#include "peer/turn_relay.hpp"
#include "rt/queue.hpp"
#include "rt/select.hpp"

extern char** environ;

namespace vornalith::turn {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::udp;
using namespace std::chrono_literals;

constexpr auto kStartTimeout = 10s;
constexpr auto kEchoWait = 300ms;
constexpr int kEchoAttempts = 10;
constexpr int kStaleNonceSeconds = 2;
const std::string kSecret = "coturn-test-secret";
const std::string kRealm = "vornalith.test";

// A port that was free a moment ago for both UDP and TCP on 127.0.0.1.
std::uint16_t free_port() {
  for (;;) {
    int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    ::bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(udp, reinterpret_cast<sockaddr*>(&a), &size);
    int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
    bool ok = ::bind(tcp, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(tcp);
    ::close(udp);
    if (ok) return ntohs(a.sin_port);
  }
}

bool tcp_port_open(std::uint16_t port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

// Whether a STUN server answers a Binding request on 127.0.0.1:port over UDP within a moment.
bool udp_port_answers(std::uint16_t port) {
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  timeval wait{0, 100000};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  Bytes request = stun::Message::make(stun::kBinding, stun::kRequest).encode();
  std::uint8_t answer[1024];
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::send(s, request.data(), request.size(), 0) > 0 &&
            ::recv(s, answer, sizeof answer, 0) > 0;
  ::close(s);
  return ok;
}

pid_t start(const std::vector<std::string>& argv, const fs::path& log) {
  std::vector<char*> args;
  for (const auto& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(20ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// The cloud's credentials for the TURN REST API scheme: "<expiry>:<id>" and Base64 of HMAC-SHA1
// keyed with the shared secret over the user name.
std::pair<std::string, std::string> mint(const std::string& secret, const std::string& id) {
  std::string username = std::to_string(std::time(nullptr) + 3600) + ":" + id;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(username.data()), username.size(), mac, &size);
  std::string password(4 * ((size + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(password.data()), mac, static_cast<int>(size));
  return {username, password};
}

// coturn with UDP, TCP and TLS listeners, and a turnutils_peer echo peer, for the whole suite.
class Coturn : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("vornalith-coturn-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    cert_ = (dir_ / "cert.pem").string();
    std::string key = (dir_ / "key.pem").string();
    std::string openssl =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
        "-days 1 -subj /CN=localhost -addext subjectAltName=DNS:localhost "
        "-keyout " +
        key + " -out " + cert_ + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(openssl.c_str()), 0);

    port_ = free_port();
    tls_port_ = free_port();
    peer_port_ = free_port();
    server_ = start({"turnserver",
                     "--no-cli",
                     "--no-dtls",
                     "--listening-ip=127.0.0.1",
                     "--relay-ip=127.0.0.1",
                     "--listening-port=" + std::to_string(port_),
                     "--tls-listening-port=" + std::to_string(tls_port_),
                     "--use-auth-secret",
                     "--static-auth-secret=" + kSecret,
                     "--realm=" + kRealm,
                     "--allow-loopback-peers",
                     "--no-multicast-peers",
                     "--fingerprint",
                     "--stale-nonce=" + std::to_string(kStaleNonceSeconds),
                     "--cert=" + cert_,
                     "--pkey=" + key,
                     "--log-file=stdout",
                     "--pidfile=" + (dir_ / "turn.pid").string(),
                     "--userdb=" + (dir_ / "turn.db").string(),
                     "--no-software-attribute"},
                    dir_ / "turnserver.out");
    // Two echo peers on different addresses: permissions are per address.
    peer_pid_ = start({"turnutils_peer", "-L", "127.0.0.1", "-p", std::to_string(peer_port_)},
                      dir_ / "peer.out");
    other_peer_pid_ = start({"turnutils_peer", "-L", "127.0.0.2", "-p", std::to_string(peer_port_)},
                            dir_ / "other_peer.out");
    peer_ = *stun::SocketAddress::parse("127.0.0.1", peer_port_);
    other_peer_ = *stun::SocketAddress::parse("127.0.0.2", peer_port_);
    ASSERT_GT(server_, 0);
    ASSERT_GT(peer_pid_, 0);
    ASSERT_GT(other_peer_pid_, 0);
    auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    while (!(tcp_port_open(port_) && tcp_port_open(tls_port_) && udp_port_answers(port_))) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "turnserver did not start";
      std::this_thread::sleep_for(20ms);
    }
  }

  static void TearDownTestSuite() {
    stop(server_);
    stop(peer_pid_);
    stop(other_peer_pid_);
    std::error_code ignored;
    if (!std::getenv("VORNALITH_KEEP_COTURN")) fs::remove_all(dir_, ignored);
  }

  Server server(Transport transport, const std::string& password = "") {
    auto [username, credential] = mint(kSecret, "tok" + std::to_string(++ids_));
    Server s;
    s.host = transport == Transport::Tls ? "localhost" : "127.0.0.1";
    s.port = transport == Transport::Tls ? tls_port_ : port_;
    s.transport = transport;
    s.username = username;
    s.credential = password.empty() ? credential : password;
    return s;
  }

  std::shared_ptr<peer::TlsContext> trust() { return peer::tls_config_trusting(cert_).value(); }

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

  static inline fs::path dir_;
  static inline std::string cert_;
  static inline std::uint16_t port_ = 0, tls_port_ = 0, peer_port_ = 0;
  static inline pid_t server_ = -1, peer_pid_ = -1, other_peer_pid_ = -1;
  static inline stun::SocketAddress peer_, other_peer_;
  static inline int ids_ = 0;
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

// Sits between the client and coturn on UDP, forwarding every datagram and noting what it was.
class Tap {
 public:
  Tap(asio::io_context& io, std::uint16_t server_port)
      : front_(io, udp::endpoint(asio::ip::address_v4::loopback(), 0)), back_(io) {
    back_.connect(udp::endpoint(asio::ip::address_v4::loopback(), server_port));
    asio::co_spawn(io, forward(front_, back_, true), asio::detached);
    asio::co_spawn(io, forward(back_, front_, false), asio::detached);
  }
  std::uint16_t port() const { return front_.local_endpoint().port(); }
  void close() {
    front_.close();
    back_.close();
  }
  const std::vector<std::string>& notes() const { return notes_; }

 private:
  static std::string describe(ByteView frame) {
    if (is_channel_data(frame)) return "ChannelData";
    auto m = stun::Message::decode(frame);
    if (!m) return "?";
    std::map<std::uint16_t, std::string> methods = {{stun::kAllocate, "Allocate"},
                                                    {stun::kRefresh, "Refresh"},
                                                    {stun::kSend, "Send"},
                                                    {stun::kData, "Data"},
                                                    {stun::kBinding, "Binding"},
                                                    {stun::kCreatePermission, "CreatePermission"},
                                                    {stun::kChannelBind, "ChannelBind"}};
    std::map<std::uint16_t, std::string> classes = {{stun::kRequest, "request"},
                                                    {stun::kIndication, "indication"},
                                                    {stun::kSuccess, "success"},
                                                    {stun::kError, "error"}};
    std::string text = methods[m->method] + " " + classes[m->message_class];
    if (auto code = m->error_code()) text += " " + std::to_string(*code);
    if (m->method == stun::kRefresh && m->message_class == stun::kRequest) {
      text += " lifetime=" + std::to_string(m->u32(stun::kLifetime).value_or(999));
    }
    return text;
  }

  asio::awaitable<void> forward(udp::socket& from, udp::socket& to, bool from_client) {
    std::array<std::uint8_t, 4096> buffer;
    for (;;) {
      udp::endpoint sender;
      auto [error, n] = co_await from.async_receive_from(asio::buffer(buffer), sender,
                                                         asio::as_tuple(asio::use_awaitable));
      if (error) co_return;
      if (from_client) client_ = sender;
      notes_.push_back((from_client ? "c " : "s ") + describe(ByteView(buffer.data(), n)));
      if (from_client) {
        co_await to.async_send(asio::buffer(buffer.data(), n), asio::as_tuple(asio::use_awaitable));
      } else {
        co_await to.async_send_to(asio::buffer(buffer.data(), n), client_,
                                  asio::as_tuple(asio::use_awaitable));
      }
    }
  }

  udp::socket front_;
  udp::socket back_;
  udp::endpoint client_;
  std::vector<std::string> notes_;
};

std::size_t first_of(const std::vector<std::string>& notes, const std::string& note,
                     std::size_t from = 0) {
  for (std::size_t i = from; i < notes.size(); ++i) {
    if (notes[i] == note) return i;
  }
  return notes.size();
}

// Echoes four datagrams through the tap, lets go of the relay and waits for the release's answer.
asio::awaitable<void> echo_then_release(Tap& tap, Server server, stun::SocketAddress peer,
                                        std::string& log) {
  std::vector<stun::SocketAddress> peers(4, peer);
  log = co_await echo_through(server, nullptr, peers, 0s);
  for (int i = 0; i < 200 && first_of(tap.notes(), "s Refresh success") == tap.notes().size();
       ++i) {
    co_await rt::sleep_for(10ms);
  }
  tap.close();
}

TEST_F(Coturn, WireShowsPermissionSendChannelDataAndRelease) {
  asio::io_context io;
  Tap tap(io, port_);
  Server s = server(Transport::Udp);
  s.port = tap.port();
  std::string log;
  asio::co_spawn(io, echo_then_release(tap, s, peer_, log), asio::detached);
  io.run_for(30s);
  EXPECT_EQ(log, "echo 0;echo 1;echo 2;echo 3;");

  const auto& notes = tap.notes();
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
