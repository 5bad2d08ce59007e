#include "cloud/turn_listeners.hpp"

#include <openssl/rand.h>

#include <array>
#include <cstdio>
#include <shared_mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "rt/queue.hpp"
#include "rt/runtime.hpp"
#include "rt/timer.hpp"

namespace vornalith::cloud::turn {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using asio::ip::udp;
using SteadyClock = std::chrono::steady_clock;

namespace {

template <std::size_t N>
std::array<std::uint8_t, N> random_bytes() {
  std::array<std::uint8_t, N> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(N)) != 1) {
    std::fputs("system randomness\n", stderr);
    std::abort();
  }
  return bytes;
}

std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (std::uint8_t b : bytes) {
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
  }
  return text;
}

class StreamSender final : public Sender {
 public:
  explicit StreamSender(rt::Sender<Bytes> queue) : queue_(std::move(queue)) {}
  void send(Bytes bytes) override {
    bytes.resize((bytes.size() + 3) & ~std::size_t{3}, 0);
    (void)queue_.try_send(std::move(bytes));
  }

 private:
  rt::Sender<Bytes> queue_;
};

// Counts a new stream connection; false when a limit refuses it.
bool admit(RelayServer& server, const asio::ip::address& ip) {
  if (server.streams.fetch_add(1) >= kMaxStreams) {
    server.streams.fetch_sub(1);
    return false;
  }
  std::lock_guard lock(server.per_ip_mutex);
  std::size_t& count = server.per_ip[ip];
  if (count >= kMaxStreamsPerIp) {
    if (count == 0) server.per_ip.erase(ip);
    server.streams.fetch_sub(1);
    return false;
  }
  ++count;
  return true;
}

void discharge(RelayServer& server, const asio::ip::address& ip) {
  server.streams.fetch_sub(1);
  std::lock_guard lock(server.per_ip_mutex);
  auto it = server.per_ip.find(ip);
  if (it != server.per_ip.end() && --it->second == 0) server.per_ip.erase(it);
}

template <class Stream>
asio::awaitable<void> write_queued(Stream& stream, rt::Receiver<Bytes> queue) {
  while (auto bytes = co_await queue.recv()) {
    boost::system::error_code ec;
    co_await asio::async_write(stream, asio::buffer(*bytes),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  // Later buffers are refused once the receiver is gone.
}

// Reads messages and hands them to the core until a deadline passes or the stream ends.
template <class Stream>
asio::awaitable<void> read_messages(Stream& stream, RelayServer& server, const Client& client,
                                    const SocketAddress& remote,
                                    const std::shared_ptr<Sender>& sender,
                                    SteadyClock::time_point accept_deadline) {
  Bytes message;
  message.reserve(2048);
  for (;;) {
    SteadyClock::time_point deadline;
    {
      std::shared_lock lock(server.state);
      if (server.core.has_allocation(client)) {
        deadline = SteadyClock::now() + kIdleDeadline;
      } else {
        if (SteadyClock::now() >= accept_deadline) co_return;
        deadline = accept_deadline;
      }
    }
    beast::get_lowest_layer(stream).expires_at(deadline);
    message.resize(4);
    boost::system::error_code ec;
    co_await asio::async_read(stream, asio::buffer(message.data(), 4),
                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    const std::size_t total =
        4 + stun::stream_frame_rest(std::span<const std::uint8_t, 4>(message.data(), 4));
    message.resize(total);
    if (total > 4) {
      co_await asio::async_read(stream, asio::buffer(message.data() + 4, total - 4),
                                asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
    server.handle(client, remote, sender, message);
  }
}

template <class Stream>
asio::awaitable<void> serve_connection(Stream& stream, std::shared_ptr<RelayServer> server,
                                       SocketAddress remote,
                                       SteadyClock::time_point accept_deadline) {
  // No structured bindings in coroutines: GCC 12 miscompiles some.
  auto queue = rt::channel<Bytes>(kStreamQueueCapacity);
  auto done = rt::channel<bool>(1);
  rt::Receiver<bool> done_rx = std::move(done.second);
  // The writer shares the stream with the reader; both run on this connection's strand.
  asio::co_spawn(
      co_await asio::this_coro::executor,
      [](Stream& stream, rt::Receiver<Bytes> rx, rt::Sender<bool> done) -> asio::awaitable<void> {
        co_await write_queued(stream, std::move(rx));
        (void)done.try_send(true);
      }(stream, std::move(queue.second), std::move(done.first)),
      asio::detached);
  std::uint64_t number;
  {
    std::lock_guard lock(server->state);
    number = server->core.next_stream_number();
  }
  Client client = Client::of_stream(number);
  {
    std::shared_ptr<Sender> sender = std::make_shared<StreamSender>(std::move(queue.first));
    co_await read_messages(stream, *server, client, remote, sender, accept_deadline);
    std::lock_guard lock(server->state);
    server->core.release(client);
  }
  // The allocation held the only other copy of the queue's sender: the writer now writes what is
  // queued and ends. A peer that stopped reading is cut off by the stream's running deadline.
  co_await done_rx.recv();
}

asio::awaitable<void> serve_stream(tcp::socket socket, std::shared_ptr<RelayServer> server,
                                   std::shared_ptr<asio::ssl::context> tls,
                                   SteadyClock::time_point accept_deadline) {
  boost::system::error_code ec;
  auto remote_endpoint = socket.remote_endpoint(ec);
  asio::ip::address ip = remote_endpoint.address();
  SocketAddress remote = to_socket_address(ip, remote_endpoint.port());
  try {
    if (!ec) {
      if (tls) {
        beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *tls);
        beast::get_lowest_layer(stream).expires_at(accept_deadline);
        boost::system::error_code hs;
        co_await stream.async_handshake(asio::ssl::stream_base::server,
                                        asio::redirect_error(asio::use_awaitable, hs));
        if (!hs) co_await serve_connection(stream, server, remote, accept_deadline);
      } else {
        beast::tcp_stream stream(std::move(socket));
        co_await serve_connection(stream, server, remote, accept_deadline);
      }
    }
  } catch (...) {
    discharge(*server, ip);
    throw;
  }
  discharge(*server, ip);
}

}  // namespace

RelayLock::RelayLock() {
  pthread_rwlockattr_t attributes;
  ::pthread_rwlockattr_init(&attributes);
  ::pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  ::pthread_rwlock_init(&lock_, &attributes);
  ::pthread_rwlockattr_destroy(&attributes);
}

RelayLock::~RelayLock() {
  ::pthread_rwlock_destroy(&lock_);
}

void RelayLock::lock() {
  ::pthread_rwlock_wrlock(&lock_);
}

bool RelayLock::try_lock() {
  return ::pthread_rwlock_trywrlock(&lock_) == 0;
}

void RelayLock::unlock() {
  ::pthread_rwlock_unlock(&lock_);
}

void RelayLock::lock_shared() {
  ::pthread_rwlock_rdlock(&lock_);
}

bool RelayLock::try_lock_shared() {
  return ::pthread_rwlock_tryrdlock(&lock_) == 0;
}

void RelayLock::unlock_shared() {
  ::pthread_rwlock_unlock(&lock_);
}

void RelayServer::handle(const Client& client, const SocketAddress& source,
                         const std::shared_ptr<Sender>& sender, ByteView bytes) {
  Outbox out;
  bool forwarded;
  {
    std::shared_lock lock(state);
    forwarded = core.forward(client, bytes, out);
  }
  if (!forwarded) {
    std::int64_t unix = unix_now();
    std::lock_guard lock(state);
    core.handle(client, source, sender, bytes, unix, SteadyClock::now(), out);
  }
  send(out);
}

std::int64_t unix_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto s = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return s < 0 ? 0 : static_cast<std::int64_t>(s);
}

SocketAddress to_socket_address(const asio::ip::address& ip, std::uint16_t port) {
  if (ip.is_v4()) return SocketAddress::v4(ip.to_v4().to_bytes(), port);
  if (ip.to_v6().is_v4_mapped())
    return SocketAddress::v4(asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6()).to_bytes(),
                             port);
  return SocketAddress::v6(ip.to_v6().to_bytes(), port);
}

asio::awaitable<void> serve_tcp(tcp::acceptor acceptor, std::shared_ptr<RelayServer> server,
                                std::shared_ptr<asio::ssl::context> tls) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket =
        co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      std::fprintf(stderr, "turn accept: %s\n", ec.message().c_str());
      co_await rt::sleep_for(kAcceptRetryPause);
      continue;
    }
    boost::system::error_code peer_ec;
    auto remote = socket.remote_endpoint(peer_ec);
    if (peer_ec || !admit(*server, remote.address())) continue;  // dropping the socket closes it
    socket.set_option(tcp::no_delay(true), peer_ec);
    auto deadline = SteadyClock::now() + kAcceptDeadline;
    asio::co_spawn(asio::make_strand(executor),
                   serve_stream(std::move(socket), server, tls, deadline), asio::detached);
  }
}

asio::awaitable<void> sweep(std::shared_ptr<RelayServer> server) {
  rt::Interval ticks(co_await asio::this_coro::executor, kSweepPeriod, rt::MissedTicks::kSkip);
  for (;;) {
    co_await ticks.tick();
    std::lock_guard lock(server->state);
    server->core.sweep(unix_now(), SteadyClock::now());
  }
}

std::vector<IceServer> Turn::stun() const {
  return {IceServer{{"stun:" + host_ + ":" + std::to_string(port_)}, {}, {}}};
}

IceServer Turn::turn(std::string_view username) const {
  return turn_entry(server_->core.secret(), host_, port_, tls_port_, username);
}

void Turn::revoke(std::string_view token_id) {
  std::lock_guard lock(server_->state);
  server_->core.revoke(token_id);
}

namespace {

Error os_error(std::string what, const boost::system::error_code& ec) {
  return Error(std::move(what), {ec.message()});
}

template <class Socket, class Endpoint>
std::optional<Error> bind(Socket& socket, const Endpoint& at, const std::string& what) {
  boost::system::error_code ec;
  socket.open(at.protocol(), ec);
  if (!ec) {
    if constexpr (std::is_same_v<Socket, tcp::acceptor>)
      socket.set_option(asio::socket_base::reuse_address(true), ec);
    socket.bind(at, ec);
  }
  if (!ec) {
    if constexpr (std::is_same_v<Socket, tcp::acceptor>)
      socket.listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec)
    return os_error(what + " " + at.address().to_string() + ":" + std::to_string(at.port()), ec);
  return std::nullopt;
}

}  // namespace

// Fresh port picks for UDP and TCP together when the relay is asked for any port.
constexpr int kPortPairAttempts = 8;

Result<std::shared_ptr<Turn>> start_relay(const asio::any_io_executor& executor, std::string host,
                                          const asio::ip::address& address, std::uint16_t port,
                                          const std::optional<TlsSettings>& tls) {
  auto nonce = random_bytes<16>();
  auto server = std::make_shared<RelayServer>(random_bytes<32>(), host, hex(nonce),
                                              to_socket_address(address, 0));
  auto any = asio::ip::address_v4::any();

  // UDP and TCP listen on one port. Asked for port 0, UDP picks it and TCP may find it taken by
  // another socket: a fresh pick is tried then.
  const std::size_t receivers = UdpListener::receivers_for(std::thread::hardware_concurrency());
  std::unique_ptr<UdpListener> udp_listener;
  tcp::acceptor tcp_acceptor(executor);
  std::uint16_t bound_port = 0;
  for (int attempt = 1;; ++attempt) {
    auto udp_try = UdpListener::bind(udp::endpoint(any, port), receivers);
    if (!udp_try.ok()) return udp_try.error();
    bound_port = udp_try.value()->port();
    tcp::acceptor tcp_try(executor);
    auto failed = bind(tcp_try, tcp::endpoint(any, bound_port), "bind TURN TCP");
    if (!failed) {
      udp_listener = std::move(udp_try.value());
      tcp_acceptor = std::move(tcp_try);
      break;
    }
    if (port != 0 || attempt == kPortPairAttempts) return *failed;
  }
  std::fprintf(stderr,
               "TURN relay on UDP port %u: %zu receiving threads, a receive buffer of %d bytes "
               "each (asked for %d)\n",
               static_cast<unsigned>(bound_port), udp_listener->receivers(),
               udp_listener->receive_buffer(), kUdpReceiveBuffer);
  udp_listener->start(server);
  rt::spawn(executor, serve_tcp(std::move(tcp_acceptor), server, nullptr));

  std::optional<std::uint16_t> tls_port;
  if (tls) {
    auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    boost::system::error_code ec;
    context->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                             asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                             asio::ssl::context::no_tlsv1_1,
                         ec);
    if (!ec) context->use_certificate_chain_file(tls->certificate, ec);
    if (!ec) context->use_private_key_file(tls->key, asio::ssl::context::pem, ec);
    if (ec) return Error(ec.message());
    tcp::acceptor tls_acceptor(executor);
    if (auto e = bind(tls_acceptor, tcp::endpoint(any, tls->port), "bind TURN TLS")) return *e;
    tls_port = tls_acceptor.local_endpoint().port();
    rt::spawn(executor, serve_tcp(std::move(tls_acceptor), server, context));
  }
  rt::spawn(executor, sweep(server));
  return std::make_shared<Turn>(std::move(host), server, tls_port, bound_port,
                                std::move(udp_listener));
}

}  // namespace vornalith::cloud::turn
