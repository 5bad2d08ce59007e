// One SCTP association (RFC 9260) carried in DTLS (RFC 8261), sans-IO: packets and time in;
// packets, the next timer deadline and events out. It reads no clock and starts no thread; every
// timer runs off the times passed in. Message-level only: the data-channel protocol on top lives
// in data_channel.hpp.
//
// Set-up with the state cookie, DATA or I-DATA (RFC 8260, when both sides offer it) with SACKs,
// gap blocks and duplicate reports, congestion control and retransmission, partial reliability
// (RFC 3758), stream reset (RFC 6525), shutdown and ABORT. The packet size is fixed (RFC 8831 5:
// no path MTU discovery below DTLS).
//
// Outgoing messages wait in the association's queue until the congestion and receiver windows
// let them go; the bytes waiting there, over all streams, are bounded by the send limit. Not
// thread-safe: one owner drives it.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "rtc/detail/sctp_receiver.hpp"
#include "rtc/detail/sctp_sender.hpp"
#include "rtc/types.hpp"

namespace vornalith::rtc {

// Bytes that may wait for sending across all streams of one association.
inline constexpr size_t kSharedSendLimit = 1024 * 1024;
// Largest message either side may send (announced as SDP max-message-size).
inline constexpr size_t kMaxMessageSize = 256 * 1024;
// RFC 8841 6: the limit assumed for a peer that announces no max-message-size.
inline constexpr size_t kDefaultPeerMaxMessageSize = 64 * 1024;
inline constexpr uint16_t kSctpDefaultPort = 5000;
// SCTP packet size: a DTLS record of it (up to 37 bytes of AEAD overhead and header) stays
// within a 1200-byte datagram.
inline constexpr size_t kSctpPacketSize = 1150;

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
// The association is gone: shut down or aborted, or the peer was lost.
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

enum class SctpSendResult : uint8_t {
  kQueued,
  kNoRoom,    // the send limit has no room for it now
  kTooLarge,  // larger than the peer takes (its max-message-size)
  kClosed,
};

// How one message is delivered (RFC 8831 6.1). Without limits a message is reliable; the limits
// apply only when the peer supports partial reliability.
struct SctpSendOptions {
  bool unordered = false;
  std::optional<uint16_t> max_retransmits;
  std::optional<Duration> max_lifetime;
};

// Choices that tests vary; the defaults are what the engine uses.
struct SctpOptions {
  // Offer I-DATA (RFC 8260); it is used when the peer offers it too.
  bool interleaving = true;
  // Tags, initial TSN and cookie key from this seed instead of the system's randomness, so that
  // a run repeats byte for byte (tests and fuzzing only).
  std::optional<uint64_t> random_seed;
};

class SctpAssociation {
 public:
  explicit SctpAssociation(uint16_t local_port = kSctpDefaultPort,
                           uint16_t remote_port = kSctpDefaultPort,
                           size_t send_limit = kSharedSendLimit, SctpOptions options = {});
  SctpAssociation(const SctpAssociation&) = delete;
  SctpAssociation& operator=(const SctpAssociation&) = delete;

  // The peer's SCTP port (SDP sctp-port); before connect().
  void set_remote_port(uint16_t port) { remote_port_ = port; }
  // The peer's max-message-size (RFC 8841 6); 0 means it takes any size.
  void set_peer_max_message_size(size_t size) { peer_max_message_ = size; }
  // Sends INIT; both sides connect (RFC 9260 5.2.1 handles the collision).
  void connect(Instant now);
  // One SCTP packet (a decrypted DTLS record).
  void handle_packet(Instant now, std::span<const uint8_t> packet);
  void handle_timeout(Instant now);

  std::optional<Bytes> poll_packet();
  // The same into a buffer the caller reuses: the packet is written after `headroom` bytes
  // (left as they are), and the buffer's capacity reaches at least kSctpPacketSize + 3 beyond
  // them. False when nothing is to be sent.
  bool poll_packet(Bytes& buffer, size_t headroom);
  std::optional<SctpEvent> poll_event();
  // When handle_timeout() is next due; nothing once closed.
  std::optional<Instant> deadline() const;

  // Queues one whole message on a stream. kNoRoom when the bytes already waiting plus this
  // message would pass the send limit. An empty `bytes` is not allowed (the channel layer sends a
  // single zero byte under an empty-message PPID, RFC 8831 6.6).
  SctpSendResult send(uint16_t stream, uint32_t ppid, std::span<const uint8_t> bytes,
                      const SctpSendOptions& options = {});
  // Resets our outgoing stream once the messages queued on it have gone out.
  void reset_stream(uint16_t stream);
  size_t buffered_amount(uint16_t stream) const { return sender_.buffered(stream); }
  size_t buffered_total() const { return sender_.buffered_total(); }
  // Graceful close (RFC 9260 9.2) once everything queued is acknowledged.
  void shutdown();
  // ABORT with a User-Initiated Abort cause carrying `reason` (RFC 9260 9.1).
  void abort(const std::string& reason);

  bool started() const { return state_ != State::kNew; }
  bool connected() const { return state_ == State::kEstablished; }
  bool closed() const { return state_ == State::kClosed; }
  // Whether I-DATA is in use.
  bool interleaving() const { return interleaved_; }
  // For tests and benchmarks: the sender's windows and counters.
  const detail::SctpSender& sender() const { return sender_; }

 private:
  enum class State : uint8_t {
    kNew,
    kCookieWait,
    kCookieEchoed,
    kEstablished,
    kShutdownPending,
    kShutdownSent,
    kShutdownReceived,
    kShutdownAckSent,
    kClosed,
  };
  struct PeerInit {
    uint32_t tag = 0;
    uint32_t a_rwnd = 0;
    uint16_t outbound_streams = 0;
    uint16_t inbound_streams = 0;
    uint32_t initial_tsn = 0;
    bool forward_tsn = false;
    bool reconfig = false;
    bool interleaving = false;
  };
  struct ResetRequest {
    uint32_t sequence = 0;
    std::vector<uint16_t> streams;
    Bytes chunk;
  };
  struct DeferredReset {
    uint32_t sequence = 0;
    uint32_t last_tsn = 0;
    std::vector<uint16_t> streams;
  };

  void process_chunk(const detail::ChunkView& chunk, bool& had_data, bool& stop);
  void handle_init(const detail::ChunkView& chunk);
  void handle_init_ack(const detail::ChunkView& chunk);
  void handle_cookie_echo(const detail::ChunkView& chunk);
  void handle_reconfig(const detail::ChunkView& chunk);
  void handle_reset_request(std::span<const uint8_t> value);
  void handle_reset_response(std::span<const uint8_t> value);
  void handle_shutdown(const detail::ChunkView& chunk);
  void send_reset_response(uint32_t sequence, uint32_t result);
  void perform_deferred_reset();
  void collect_messages();
  void schedule_sack(bool had_data);
  void answer_data_with_shutdown();
  void push_shutdown();

  std::optional<PeerInit> parse_init(const detail::ChunkView& chunk, Bytes* cookie);
  void write_init_body(Bytes& out, uint32_t tag);
  Bytes make_cookie(const PeerInit& peer);
  std::optional<PeerInit> open_cookie(std::span<const uint8_t> cookie);
  void adopt(const PeerInit& peer);
  void establish();

  // Builds the next packet of bundled chunks after `headroom` bytes of `packet`; false when
  // there is nothing to send.
  bool build_packet(Bytes& packet, size_t headroom);
  void maybe_request_reset();
  void maybe_shutdown();
  void send_standalone(uint32_t tag, const Bytes& chunk);
  void finish_packet(Bytes& packet, uint32_t tag);
  // Fills in the common header and checksum of the packet after `headroom` bytes.
  void seal_packet(Bytes& buffer, size_t headroom, uint32_t tag);
  void protocol_violation(const std::string& what);
  void close_with(std::string reason);

  uint16_t local_port_;
  uint16_t remote_port_;
  size_t send_limit_;
  SctpOptions options_;
  size_t peer_max_message_ = 0;  // until the remote description says
  State state_ = State::kNew;
  Instant now_{};

  uint32_t local_tag_ = 0;
  uint32_t local_initial_tsn_ = 0;
  uint8_t cookie_secret_[32] = {};
  std::optional<PeerInit> peer_;
  bool interleaved_ = false;
  uint16_t outbound_streams_ = 0;

  detail::SctpSender sender_;
  detail::SctpReceiver receiver_;

  // Set-up: the INIT or COOKIE-ECHO resent on T1 (RFC 9260 5.1).
  Bytes setup_chunk_;
  std::optional<Instant> t1_;
  Duration t1_rto_{};
  uint32_t t1_count_ = 0;

  // Chunks to bundle at the front of the next packet.
  std::deque<Bytes> control_;
  bool sack_now_ = false;
  std::optional<Instant> sack_at_;
  uint32_t data_packets_unacked_ = 0;

  // Stream reset (RFC 6525).
  std::set<uint16_t> resets_wanted_;
  std::optional<ResetRequest> reset_request_;
  std::optional<Instant> reconfig_at_;
  uint32_t next_request_sequence_ = 0;
  uint32_t peer_request_sequence_ = 0;  // the next one expected
  uint32_t last_response_result_ = 0;
  std::optional<DeferredReset> deferred_reset_;

  // Shutdown (RFC 9260 9.2): SHUTDOWN or SHUTDOWN-ACK resent on T2.
  std::optional<Instant> t2_;
  Duration t2_rto_{};
  uint32_t t2_count_ = 0;
  // The association ended with the shutdown exchange (not lost or aborted).
  bool shut_down_ = false;

  std::deque<Bytes> packets_;  // packets of one chunk, made outside build_packet()
  Bytes building_;             // poll_packet()'s buffer while nothing is due
  std::deque<SctpEvent> events_;
};

}  // namespace vornalith::rtc
