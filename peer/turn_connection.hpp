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

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "client-log/error.hpp"
#include "peer/turn_server.hpp"
#include "proto/stun/message.hpp"

namespace vornalith::turn {

using Bytes = stun::Bytes;
using ByteView = stun::ByteView;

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

// Frames on a TCP or TLS connection (RFC 8656 12.5): ChannelData when the first two bits are 01.
bool is_channel_data(ByteView frame);
// How many bytes follow the first 4 bytes of a stream frame: the padded data of ChannelData, or the
// rest of a STUN header and its attributes.
std::size_t stream_frame_rest(std::span<const std::uint8_t, 4> head);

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

// How bytes reach the server: one datagram per call on a connected UDP socket, or the whole
// buffer written to a stream within kWriteTimeout.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual boost::asio::awaitable<Result<bool>> send(Bytes bytes) = 0;
  virtual bool is_stream() const = 0;
};

class Inbound;

class Connection {
 public:
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  // Aborts the reader task; the socket or stream closes when both halves are gone.
  ~Connection();

  // Resolves the server (first IPv4 answer), connects over its transport (TLS with `tls_config`,
  // presenting the host as the server name) and starts the reader task.
  static boost::asio::awaitable<Result<Connection>> open(Server server);

  // Sends the request (with credentials when `authenticated`) with retransmission and waits for
  // the message that carries its transaction id.
  boost::asio::awaitable<Result<stun::Message>> request(const stun::Message& message,
                                                        bool authenticated);
  // 401, then the authenticated request, then at most one retry after 438.
  boost::asio::awaitable<Result<Allocation>> allocate();

  // The next frame from the server, or nothing once the reader has ended and the queue is empty.
  boost::asio::awaitable<std::optional<Bytes>> next_frame();
  Inbound& inbound() { return *inbound_; }

  Writer& writer() { return *writer_; }
  Credentials& credentials() { return credentials_; }
  const Server& server() const { return server_; }

 private:
  Connection() = default;

  Server server_;
  Credentials credentials_;
  std::unique_ptr<Writer> writer_;
  std::unique_ptr<Inbound> inbound_;
  std::function<void()> stop_reader_;
};

}  // namespace vornalith::turn
