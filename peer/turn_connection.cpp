#include "peer/turn_connection.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "peer/tls_config.hpp"
#include "proto/json/utf8.hpp"
#include "rt/queue.hpp"
#include "rt/run_on.hpp"
#include "rt/select.hpp"
#include "rt/task_set.hpp"
#include "rt/timer.hpp"

namespace vornalith::turn {
namespace {

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(ByteView bytes) {
  return utf8::lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace

void Credentials::learn(const stun::Message& challenge) {
  if (auto value = challenge.get(stun::kRealm)) realm = utf8_lossy(*value);
  if (auto value = challenge.get(stun::kNonce)) nonce = utf8_lossy(*value);
  auto digest = stun::long_term_key(username, realm, password);
  key.assign(digest.begin(), digest.end());
}

Bytes Credentials::authenticated(stun::Message message) const {
  message.with(stun::kUsername, username).with(stun::kRealm, realm).with(stun::kNonce, nonce);
  return message.encode(ByteView(key));
}

bool Credentials::verifies(ByteView frame) const {
  return stun::verify_integrity(frame, key);
}

std::chrono::milliseconds retransmission_timeout(int attempt) {
  return kFirstRetransmissionTimeout * (1 << std::min(attempt, kRetransmissionDoublings));
}

int max_attempts(Transport transport) {
  return transport == Transport::Udp ? kUdpAttempts : kStreamAttempts;
}

bool takes_answer(const Credentials& credentials, bool authenticated, const stun::Message& answer,
                  ByteView frame) {
  if (!authenticated) return true;
  if (answer.message_class == stun::kError) {
    auto code = answer.error_code();
    if (code == kUnauthorized || code == kStaleNonce) return true;
  }
  return credentials.verifies(frame);
}

Result<Allocation> allocation_of(const stun::Message& answer) {
  if (answer.message_class != stun::kSuccess) {
    auto code = answer.error_code();
    return Error("TURN allocation failed with error " +
                 (code ? "Some(" + std::to_string(*code) + ")" : std::string("None")));
  }
  auto relayed = answer.address(stun::kXorRelayedAddress);
  if (!relayed) return Error("no relayed address");
  Allocation allocation{*relayed, kDefaultLifetime};
  if (auto lifetime = answer.u32(stun::kLifetime)) allocation.lifetime = *lifetime;
  return allocation;
}

stun::Message allocate_request() {
  return stun::Message::make(stun::kAllocate, stun::kRequest)
      .with(stun::kRequestedTransport, std::array<std::uint8_t, 4>{kProtocolUdp, 0, 0, 0});
}

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using Strand = asio::strand<asio::any_io_executor>;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Datagrams read after a wait without waiting again, and sent with one system call.
constexpr std::size_t kUdpReceiveBatch = 64;
constexpr std::size_t kUdpSendBatch = 64;

namespace {

using TlsStream = asio::ssl::stream<tcp::socket>;

Error from(const boost::system::error_code& error) {
  return Error(error.message());
}

// The UDP reader: datagrams, each cut to the buffer, into the inbound queue. After a wait, what
// else has arrived is read at once (up to kUdpReceiveBatch), without a completion per datagram.
// Ends on a receive error (such as the server's port reported unreachable) or when the queue is
// gone.
asio::awaitable<void> read_datagrams(std::shared_ptr<udp::socket> socket,
                                     rt::Sender<Bytes> inbound) {
  std::array<std::uint8_t, kUdpReceiveBufferSize> buffer;
  for (;;) {
    auto [error, size] = co_await socket->async_receive(asio::buffer(buffer), kTuple);
    if (error == asio::error::would_block || error == asio::error::try_again) continue;
    if (error) co_return;
    // send() takes the free slot without waiting; it waits only while the queue is full.
    if (!co_await inbound.send(Bytes(buffer.begin(), buffer.begin() + size))) co_return;
    for (std::size_t i = 1; i < kUdpReceiveBatch; ++i) {
      ssize_t got = ::recv(socket->native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (got < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
        co_return;
      }
      if (!co_await inbound.send(Bytes(buffer.begin(), buffer.begin() + got))) co_return;
    }
  }
}

// The stream reader, framing STUN and ChannelData (RFC 8656 12.5). Ends at the end of the stream,
// on any read error (a frame cut short included) or when the queue is gone.
template <class Stream>
asio::awaitable<void> read_frames(std::shared_ptr<Stream> stream, rt::Sender<Bytes> inbound) {
  for (;;) {
    Bytes frame(4);
    auto [error, size] = co_await asio::async_read(*stream, asio::buffer(frame), kTuple);
    if (error) co_return;
    std::size_t rest = stream_frame_rest(std::span<const std::uint8_t, 4>(frame.data(), 4));
    if (rest > 0) {
      frame.resize(4 + rest);
      auto [error2, size2] =
          co_await asio::async_read(*stream, asio::buffer(frame.data() + 4, rest), kTuple);
      if (error2) co_return;
    }
    if (!co_await inbound.send(std::move(frame))) co_return;
  }
}

asio::awaitable<std::optional<Error>> send_datagram(std::shared_ptr<udp::socket> socket,
                                                    Bytes bytes) {
  auto [error, size] = co_await socket->async_send(asio::buffer(bytes), kTuple);
  if (error) co_return from(error);
  co_return std::nullopt;
}

template <class Stream>
asio::awaitable<std::optional<Error>> write_all(std::shared_ptr<Stream> stream, Bytes bytes) {
  try {
    co_await rt::with_timeout(asio::async_write(*stream, asio::buffer(bytes), asio::use_awaitable),
                              kWriteTimeout);
  } catch (const boost::system::system_error& e) {
    co_return from(e.code());
  }
  co_return std::nullopt;
}

}  // namespace

struct Connection::State {
  explicit State(Strand s) : strand(std::move(s)) {}

  Strand strand;
  std::shared_ptr<udp::socket> datagrams;
  std::shared_ptr<tcp::socket> plain;
  std::shared_ptr<TlsStream> secure;
  std::optional<rt::Receiver<Bytes>> inbound;
  std::optional<rt::Task<void>> reader;  // destroying it aborts the reader
  // Both of its branches are single waits of the kit, so losers are abandoned (no exception).
  rt::Select<std::optional<Bytes>, void> select{rt::Losers::kAbandon};
};

Connection::Connection(Server server, std::unique_ptr<State> state)
    : server_(std::move(server)), state_(std::move(state)) {
  credentials_.username = server_.username;
  credentials_.password = server_.credential;
}

Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

asio::awaitable<Result<Connection>> Connection::open(Server server,
                                                     std::shared_ptr<asio::ssl::context> tls) {
  auto executor = co_await asio::this_coro::executor;

  // The resolver runs the system resolver on a thread of its own, off the calling task.
  tcp::resolver resolver(executor);
  auto [resolve_error, answers] =
      co_await resolver.async_resolve(server.host, std::to_string(server.port), kTuple);
  if (resolve_error) co_return from(resolve_error);
  std::optional<asio::ip::address_v4> address;
  for (const auto& entry : answers) {
    if (entry.endpoint().address().is_v4()) {
      address = entry.endpoint().address().to_v4();
      break;
    }
  }
  if (!address) co_return Error("resolve TURN server");

  auto state = std::make_unique<State>(asio::make_strand(executor));
  auto [sender, receiver] = rt::channel<Bytes>(kInboundCapacity);
  state->inbound.emplace(std::move(receiver));

  if (server.transport == Transport::Udp) {
    auto socket = std::make_shared<udp::socket>(state->strand);
    boost::system::error_code error;
    socket->open(udp::v4(), error);
    if (!error) socket->bind(udp::endpoint(udp::v4(), 0), error);
    if (error) co_return from(error);
    // Connected, so that only the server's datagrams arrive.
    auto [connect_error] =
        co_await socket->async_connect(udp::endpoint(*address, server.port), kTuple);
    if (connect_error) co_return from(connect_error);
    state->datagrams = socket;
    state->reader.emplace(rt::spawn_task(state->strand, read_datagrams(socket, std::move(sender))));
  } else {
    auto socket = std::make_shared<tcp::socket>(state->strand);
    auto [connect_error] =
        co_await socket->async_connect(tcp::endpoint(*address, server.port), kTuple);
    if (connect_error) co_return from(connect_error);
    boost::system::error_code error;
    socket->set_option(tcp::no_delay(true), error);
    if (error) co_return from(error);
    if (server.transport == Transport::Tcp) {
      state->plain = socket;
      state->reader.emplace(rt::spawn_task(state->strand, read_frames(socket, std::move(sender))));
    } else {
      if (!tls) tls = peer::tls_config();
      auto stream = std::make_shared<TlsStream>(std::move(*socket), *tls);
      auto named = peer::set_server_name(stream->native_handle(), server.host);
      if (!named) co_return named.error();
      auto [handshake_error] =
          co_await stream->async_handshake(asio::ssl::stream_base::client, kTuple);
      if (handshake_error) co_return from(handshake_error);
      state->secure = stream;
      state->reader.emplace(rt::spawn_task(state->strand, read_frames(stream, std::move(sender))));
    }
  }
  co_return Connection(std::move(server), std::move(state));
}

asio::awaitable<std::optional<Bytes>> Connection::next_frame() {
  co_return co_await state_->inbound->recv();
}

std::optional<Bytes> Connection::try_next_frame() {
  return state_->inbound->try_recv();
}

namespace {

// The frames as one gathered write on a stream, within kWriteTimeout.
template <class Stream>
asio::awaitable<std::optional<Error>> write_frames(std::shared_ptr<Stream> stream,
                                                   std::vector<Bytes> frames) {
  std::vector<asio::const_buffer> buffers;
  buffers.reserve(frames.size());
  for (const Bytes& frame : frames)
    buffers.push_back(asio::buffer(frame));
  try {
    co_await rt::with_timeout(asio::async_write(*stream, buffers, asio::use_awaitable),
                              kWriteTimeout);
  } catch (const boost::system::system_error& e) {
    co_return from(e.code());
  }
  co_return std::nullopt;
}

asio::awaitable<std::optional<Error>> send_frames(std::shared_ptr<udp::socket> datagrams,
                                                  std::shared_ptr<tcp::socket> plain,
                                                  std::shared_ptr<TlsStream> secure,
                                                  std::vector<Bytes> frames) {
  if (plain) co_return co_await write_frames(plain, std::move(frames));
  if (secure) co_return co_await write_frames(secure, std::move(frames));
  // One system call for the whole batch while the socket takes it; a datagram it would not take
  // at once goes out, with the rest, through the socket's own wait.
  std::size_t sent = 0;
  while (sent < frames.size()) {
    std::array<mmsghdr, kUdpSendBatch> headers{};
    std::array<iovec, kUdpSendBatch> pieces{};
    const std::size_t count = std::min(frames.size() - sent, kUdpSendBatch);
    for (std::size_t i = 0; i < count; ++i) {
      pieces[i] = iovec{frames[sent + i].data(), frames[sent + i].size()};
      headers[i].msg_hdr.msg_iov = &pieces[i];
      headers[i].msg_hdr.msg_iovlen = 1;
    }
    int n = ::sendmmsg(datagrams->native_handle(), headers.data(), static_cast<unsigned>(count),
                       MSG_DONTWAIT);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      co_return Error(std::string("send: ") + std::strerror(errno));
    }
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (auto failure = co_await send_datagram(datagrams, std::move(frames[sent])))
      co_return failure;
    ++sent;
  }
  co_return std::nullopt;
}

}  // namespace

asio::awaitable<std::optional<Error>> Connection::send_all(std::vector<Bytes> frames) {
  if (frames.empty()) co_return std::nullopt;
  co_return co_await rt::run_on(state_->strand, send_frames(state_->datagrams, state_->plain,
                                                            state_->secure, std::move(frames)));
}

asio::awaitable<std::optional<Error>> Connection::send(Bytes bytes) {
  // Every write starts on the connection's strand, where the reader runs: an SSL stream takes one
  // read and one write at a time only from one strand.
  if (state_->datagrams) {
    co_return co_await rt::run_on(state_->strand,
                                  send_datagram(state_->datagrams, std::move(bytes)));
  }
  if (state_->plain) {
    co_return co_await rt::run_on(state_->strand, write_all(state_->plain, std::move(bytes)));
  }
  co_return co_await rt::run_on(state_->strand, write_all(state_->secure, std::move(bytes)));
}

asio::awaitable<Answer> Connection::request(const stun::Message& message, bool authenticated) {
  // One encoding for every transmission.
  const Bytes bytes = authenticated ? credentials_.authenticated(message) : message.encode();
  const int attempts = max_attempts(server_.transport);
  for (int attempt = 0;; ++attempt) {
    if (attempt == attempts) co_return Error("TURN server did not answer");
    if (auto error = co_await send(bytes)) co_return *error;
    auto deadline = std::chrono::steady_clock::now() + retransmission_timeout(attempt);
    for (;;) {
      auto ready = co_await state_->select.wait([this] { return state_->inbound->recv(); },
                                                [deadline] { return rt::sleep_until(deadline); });
      if (ready.index() == 1) break;
      std::optional<Bytes>& frame = std::get<0>(ready);
      if (!frame) break;  // the reader has ended: the next attempt goes out at once
      auto answer = stun::Message::decode(*frame);
      if (!answer || answer->transaction != message.transaction) continue;
      if (!takes_answer(credentials_, authenticated, *answer, *frame)) continue;
      co_return std::move(*answer);
    }
  }
}

asio::awaitable<Result<Allocation>> Connection::allocate() {
  Answer first = co_await request(allocate_request(), false);
  if (!first) co_return first.error();
  if (first.value().error_code() != 401) co_return Error("TURN server did not ask for credentials");
  credentials_.learn(first.value());

  Answer answer = co_await request(allocate_request(), true);
  if (!answer) co_return answer.error();
  if (answer.value().error_code() == 438) {
    // RFC 8489 9.2.5: a stale nonce is retried once with the new one.
    credentials_.learn(answer.value());
    answer = co_await request(allocate_request(), true);
    if (!answer) co_return answer.error();
  }
  co_return allocation_of(answer.value());
}

}  // namespace vornalith::turn
