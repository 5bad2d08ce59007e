#include "cloud/turn_listeners.hpp"

#include <openssl/rand.h>

#include <array>
#include <cstdio>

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

class UdpSender final : public Sender {
 public:
  UdpSender(std::shared_ptr<udp::socket> socket, udp::endpoint to)
      : socket_(std::move(socket)), to_(to) {}
  void send(Bytes bytes) override {
    boost::system::error_code ignored;
    // Non-blocking socket: a full buffer drops the datagram.
    socket_->send_to(asio::buffer(bytes), to_, 0, ignored);
  }

 private:
  std::shared_ptr<udp::socket> socket_;
  udp::endpoint to_;
};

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
      std::lock_guard lock(server.state);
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
    std::int64_t unix = unix_now();
    server.with_core([&](Core& core, Outbox& out) {
      core.handle(client, remote, sender, message, unix, SteadyClock::now(), out);
    });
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

asio::awaitable<void> serve_udp(std::shared_ptr<RelayServer> server, udp::socket socket_in) {
  auto socket = std::make_shared<udp::socket>(std::move(socket_in));
  socket->non_blocking(true);
  std::vector<std::uint8_t> buffer(kUdpBufferSize);
  udp::endpoint from;
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await socket->async_receive_from(
        asio::buffer(buffer), from, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      continue;
    }
    SocketAddress source = to_socket_address(from.address(), from.port());
    ByteView bytes(buffer.data(), n);
    // ChannelData and indications are never answered: they need no way back.
    std::shared_ptr<Sender> sender;
    if (n >= 1 && (buffer[0] & 0xC0) == 0) sender = std::make_shared<UdpSender>(socket, from);
    std::int64_t unix = unix_now();
    server->with_core([&](Core& core, Outbox& out) {
      core.handle(Client::of_udp(source), source, sender, bytes, unix, SteadyClock::now(), out);
    });
  }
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
  udp::socket udp_socket(executor);
  tcp::acceptor tcp_acceptor(executor);
  std::uint16_t bound_port = 0;
  for (int attempt = 1;; ++attempt) {
    udp::socket udp_try(executor);
    if (auto e = bind(udp_try, udp::endpoint(any, port), "bind TURN UDP")) return *e;
    bound_port = udp_try.local_endpoint().port();
    tcp::acceptor tcp_try(executor);
    auto failed = bind(tcp_try, tcp::endpoint(any, bound_port), "bind TURN TCP");
    if (!failed) {
      udp_socket = std::move(udp_try);
      tcp_acceptor = std::move(tcp_try);
      break;
    }
    if (port != 0 || attempt == kPortPairAttempts) return *failed;
  }
  rt::spawn(executor, serve_udp(server, std::move(udp_socket)));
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
  return std::make_shared<Turn>(std::move(host), server, tls_port, bound_port);
}

}  // namespace vornalith::cloud::turn
