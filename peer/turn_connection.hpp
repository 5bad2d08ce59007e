// The TURN client's connection to one server (RFC 8656): long-term credentials, stream framing,
// the request/response exchange with retransmission, and the Allocate exchange.
//
// `Credentials` and the framing helpers are plain values and functions (no I/O). `Connection` owns
// the socket or stream to the server and a reader task that feeds every frame the server sends into
// the bounded inbound queue; it belongs to one task at a time (the allocation, then the relay
// loop). Dropping it aborts the reader and closes the socket.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "peer/turn_server.hpp"
#include "proto/stun/message.hpp"

namespace boost::asio::ssl {
class context;
}

namespace vornalith::turn {

using Bytes = stun::Bytes;
using ByteView = stun::ByteView;

// The error codes a TURN client answers by authenticating again (RFC 8656 and RFC 5389 10.2).
inline constexpr std::uint16_t kUnauthorized = 401;
inline constexpr std::uint16_t kStaleNonce = 438;

inline constexpr std::size_t kInboundCapacity = 256;
inline constexpr std::size_t kUdpReceiveBufferSize = 2048;
inline constexpr std::chrono::seconds kWriteTimeout{5};
inline constexpr std::chrono::seconds kAllocateTimeout{5};
inline constexpr int kUdpAttempts = 7;
inline constexpr int kStreamAttempts = 3;
inline constexpr std::chrono::milliseconds kFirstRetransmissionTimeout{250};
inline constexpr int kRetransmissionDoublings = 3;  // 250, 500, 1000, then 2000 ms
inline constexpr std::uint32_t kDefaultLifetime = 600;
inline constexpr std::uint8_t kProtocolUdp = 17;

// The long-term credential state of a connection: empty realm, nonce and key until the server's
// first challenge.
struct Credentials {
  std::string username;
  std::string password;
  std::string realm;
  std::string nonce;
  Bytes key;

  // Takes REALM and NONCE from a challenge, where present (invalid UTF-8 replaced by U+FFFD), and
  // recomputes the key from whatever realm is then held.
  void learn(const stun::Message& challenge);
  // The message with USERNAME, REALM and NONCE appended, encoded with the key: MESSAGE-INTEGRITY
  // (even with the empty key) and FINGERPRINT.
  Bytes authenticated(stun::Message message) const;
  // RFC 8489 9.2.4 for the long-term mechanism: the frame carries a MESSAGE-INTEGRITY made with
  // the key.
  bool verifies(ByteView frame) const;
};

// The stream framing shared with the cloud's relay (proto/stun/message.hpp).
using stun::is_channel_data;
using stun::stream_frame_rest;

// The wait after transmission `attempt` (from 0): 250 ms doubled up to three times.
std::chrono::milliseconds retransmission_timeout(int attempt);
// How many times a request is sent before "TURN server did not answer".
int max_attempts(Transport transport);

// Whether a decoded message with the request's transaction id is taken as its answer. Without
// credentials every one is; with them a 401 or 438 error is taken as it is and any other answer
// only when its MESSAGE-INTEGRITY verifies.
bool takes_answer(const Credentials& credentials, bool authenticated, const stun::Message& answer,
                  ByteView frame);

struct Allocation {
  stun::SocketAddress relayed;
  std::uint32_t lifetime = kDefaultLifetime;
};

// The relayed address and lifetime from the final Allocate answer, or the reason it has none.
Result<Allocation> allocation_of(const stun::Message& answer);

// The Allocate request: REQUESTED-TRANSPORT UDP alone, no LIFETIME.
stun::Message allocate_request();

// The server's answer to `request`, or why there is none.
using Answer = Result<stun::Message>;

// One connection to a TURN server: a connected UDP socket, or a TCP stream (no delay) with or
// without TLS, and the reader task that puts every frame the server sends, whole, into the inbound
// queue (kInboundCapacity frames; the reader waits while it is full). All I/O on the socket or
// stream runs on one strand of the connection's own, so the owner may use the connection from any
// task, one at a time.
class Connection {
 public:
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  // Aborts the reader task; the socket or stream closes once the reader has let go of it.
  ~Connection();

  // Resolves the server (its first IPv4 address), connects over its transport and starts the
  // reader. TLS uses `tls` (by default the shared `peer::tls_config()`) and presents the host as
  // the server name.
  static boost::asio::awaitable<Result<Connection>> open(
      Server server, std::shared_ptr<boost::asio::ssl::context> tls = nullptr);

  // Sends the request (with the credentials when `authenticated`) on the retransmission schedule
  // and waits for the message with its transaction id; other frames are discarded meanwhile.
  boost::asio::awaitable<Answer> request(const stun::Message& message, bool authenticated);
  // The Allocate exchange: unauthenticated, then after the 401 with credentials, then after at
  // most one 438 with the new nonce.
  boost::asio::awaitable<Result<Allocation>> allocate();

  // The next frame from the server; nothing once the reader has ended and the queue is drained.
  // Cancelling it loses no frame.
  boost::asio::awaitable<std::optional<Bytes>> next_frame();
  // A frame the reader has already queued, if any. Not for use while a next_frame() that was
  // cancelled through an rt::Select may have kept a frame there.
  std::optional<Bytes> try_next_frame();
  // One datagram (UDP), or all the bytes within kWriteTimeout (streams).
  boost::asio::awaitable<std::optional<Error>> send(Bytes bytes);
  // Sends the frames in order in a single visit to the connection's strand: one datagram each
  // (UDP), stopping at the first error; or all of them as one write within kWriteTimeout
  // (streams).
  boost::asio::awaitable<std::optional<Error>> send_all(std::vector<Bytes> frames);

  bool is_stream() const { return server_.transport != Transport::Udp; }
  Credentials& credentials() { return credentials_; }
  const Server& server() const { return server_; }

 private:
  struct State;
  Connection(Server server, std::unique_ptr<State> state);

  Server server_;
  Credentials credentials_;
  std::unique_ptr<State> state_;
};

}  // namespace vornalith::turn
