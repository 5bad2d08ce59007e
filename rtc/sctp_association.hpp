// One SCTP association (RFC 4960) over DTLS, on usrsctp in its thread-less AF_CONN mode. Packets
// and time in; packets, a timer deadline, received messages and stream events out. Message-level
// only: the data-channel protocol on top lives in data_channel.hpp.
//
// Outgoing messages wait in this association's own queue until usrsctp's send buffer takes them;
// the bytes waiting there, over all streams, are bounded by the shared send limit. Not
// thread-safe, except that usrsctp may queue outbound packets from any thread (see
// detail/usrsctp_global.hpp) and then calls the waker.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <variant>

#include "rtc/types.hpp"

struct socket;

namespace vornalith::rtc {

namespace detail {
class SctpOutbox;
}

// Bytes that may wait for the SCTP stack across all streams of one association.
inline constexpr size_t kSharedSendLimit = 1024 * 1024;
// Largest message either side may send (announced as SDP max-message-size).
inline constexpr size_t kMaxMessageSize = 256 * 1024;
inline constexpr uint16_t kSctpDefaultPort = 5000;

struct SctpConnected {};
struct SctpMessage {
  uint16_t stream = 0;
  uint32_t ppid = 0;
  Bytes bytes;
};
// A stream is fully reset once both directions are (RFC 8831 6.7).
struct SctpStreamReset {
  uint16_t stream = 0;
  bool incoming = false;  // the peer reset its outgoing stream
  bool outgoing = false;  // our reset of the outgoing stream completed
};
// The association is gone: shut down or aborted by the peer, or lost.
struct SctpClosed {
  std::string reason;
};
// A message on this stream ran past kMaxMessageSize and was dropped; the peer broke what we
// announced, so the channel layer closes that stream.
struct SctpOversized {
  uint16_t stream = 0;
};
using SctpEvent =
    std::variant<SctpConnected, SctpMessage, SctpStreamReset, SctpClosed, SctpOversized>;

enum class SctpSendResult : uint8_t { kQueued, kNoRoom, kClosed };

class SctpAssociation {
 public:
  explicit SctpAssociation(uint16_t local_port = kSctpDefaultPort,
                           uint16_t remote_port = kSctpDefaultPort,
                           size_t send_limit = kSharedSendLimit);
  ~SctpAssociation();
  SctpAssociation(const SctpAssociation&) = delete;
  SctpAssociation& operator=(const SctpAssociation&) = delete;

  // The peer's SCTP port (SDP sctp-port); before connect().
  void set_remote_port(uint16_t port) { remote_port_ = port; }
  // Sends INIT; both sides connect (RFC 4960 5.2.4 handles the collision).
  void connect(Instant now);
  // One SCTP packet (a decrypted DTLS record).
  void handle_packet(Instant now, std::span<const uint8_t> packet);
  void handle_timeout(Instant now);

  std::optional<Bytes> poll_packet();
  std::optional<SctpEvent> poll_event();
  std::optional<Instant> deadline() const;
  // Called when usrsctp queued a packet from outside this association's own calls.
  void set_waker(std::function<void()> waker);

  // Queues one whole message on a stream. kNoRoom when the bytes already waiting plus this
  // message would pass the shared send limit. An empty `bytes` is not allowed (the channel layer
  // sends a single zero byte under an empty-message PPID, RFC 8831 6.6).
  SctpSendResult send(uint16_t stream, uint32_t ppid, std::span<const uint8_t> bytes);
  // Resets our outgoing stream once the messages queued on it have gone to the stack.
  void reset_stream(uint16_t stream);
  size_t buffered_amount(uint16_t stream) const;
  size_t buffered_total() const { return buffered_total_; }

  bool started() const { return state_ != State::kNew; }
  bool connected() const { return state_ == State::kConnected; }
  bool closed() const { return state_ == State::kClosed; }

 private:
  enum class State : uint8_t { kNew, kConnecting, kConnected, kClosed };
  struct Queued {
    uint16_t stream;
    uint32_t ppid;
    Bytes bytes;
  };

  void pump(Instant now);
  void receive();
  void handle_notification(const uint8_t* data, size_t size);
  void flush();
  enum class SendNow : uint8_t { kSent, kNoRoom };
  SendNow send_now(uint16_t stream, uint32_t ppid, std::span<const uint8_t> bytes);
  void close_with(std::string reason);

  uint16_t local_port_;
  uint16_t remote_port_;
  size_t send_limit_;
  std::shared_ptr<detail::SctpOutbox> outbox_;
  uintptr_t token_ = 0;
  struct socket* socket_ = nullptr;
  State state_ = State::kNew;
  Instant tick_at_{};

  std::deque<Queued> queue_;
  std::map<uint16_t, size_t> buffered_;
  size_t buffered_total_ = 0;
  std::set<uint16_t> resets_pending_;
  std::map<uint16_t, Bytes> partial_;  // messages arriving in pieces, per stream
  std::set<uint16_t> discarding_;      // streams whose current message ran past the limit
  std::deque<SctpEvent> events_;
  Bytes receive_buffer_;
};

}  // namespace vornalith::rtc
