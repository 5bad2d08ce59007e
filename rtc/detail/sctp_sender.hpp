// The sending half of an SCTP association: the queue of outgoing messages, their fragmentation
// into DATA or I-DATA chunks, retransmission (T3 and fast retransmit) with congestion control
// (RFC 9260 6 and 7), the peer's receiver window, and partial reliability (RFC 3758). Not
// thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "rtc/detail/ring.hpp"
#include "rtc/detail/sctp_wire.hpp"
#include "rtc/types.hpp"

namespace vornalith::rtc::detail {

// RFC 9260 15 RTO.Max: the longest any retransmission timer backs off to.
inline constexpr Duration kSctpRtoMax = std::chrono::seconds(10);

// How one message is delivered: reliable unless a limit is set (and the peer supports partial
// reliability).
struct SctpMessagePolicy {
  bool unordered = false;
  std::optional<uint16_t> max_retransmits;
  std::optional<Instant> expires;
};

class SctpSender {
 public:
  // `packet_size` is the SCTP packet size the chunks must fit in.
  explicit SctpSender(size_t packet_size);

  void start(uint32_t initial_tsn, uint32_t peer_rwnd, bool interleaved, bool partial_reliability);

  void enqueue(uint16_t stream, uint32_t ppid, std::span<const uint8_t> bytes,
               const SctpMessagePolicy& policy);
  // Bytes of queued messages not yet sent for the first time.
  size_t buffered(uint16_t stream) const;
  // Everything queued on the stream was sent and acknowledged (or abandoned).
  bool settled(uint16_t stream) const {
    return buffered(stream) == 0 && unacked_.count(stream) == 0;
  }
  size_t buffered_total() const { return buffered_total_; }
  // RFC 6525 5.1.2: the next message on a reset stream starts again at sequence 0.
  void reset_sequences(std::span<const uint16_t> streams);
  uint32_t last_assigned_tsn() const { return static_cast<uint32_t>(next_tsn_ - 1); }

  // A SACK's value; false when it acknowledges a TSN never sent (a protocol violation).
  [[nodiscard]] bool handle_sack(Instant now, std::span<const uint8_t> value);
  // T3-rtx expired (RFC 9260 6.3.3).
  void handle_t3(Instant now);
  std::optional<Instant> t3_deadline() const { return t3_; }

  // Appends DATA chunks (retransmissions first, then new data) within `room` bytes as the
  // congestion and receiver windows allow; returns whether any was written.
  bool write_data(Instant now, Bytes& out, size_t room);
  // A FORWARD-TSN is due (RFC 3758 3.5 C1-C3); write_forward_tsn() writes it and clears that.
  bool forward_tsn_due() const { return forward_tsn_due_; }
  void write_forward_tsn(Bytes& out, size_t room);

  // Something was sent and is not yet acknowledged, or waits to be sent.
  bool idle() const { return sent_.empty() && queue_.empty(); }
  size_t flight() const { return flight_; }
  size_t cwnd() const { return cwnd_; }
  Duration rto() const { return rto_; }
  uint64_t retransmitted_chunks() const { return retransmitted_; }
  // Consecutive T3 expirations without progress (RFC 9260 8.1 association error count).
  uint32_t error_count() const { return error_count_; }
  void clear_errors() { error_count_ = 0; }

 private:
  struct Message {
    uint16_t stream = 0;
    uint32_t ppid = 0;
    Bytes bytes;
    size_t offset = 0;  // bytes already put in chunks
    SctpMessagePolicy policy;
    bool started = false;
    bool abandoned = false;
    uint32_t sequence = 0;  // SSN or MID, given with the first chunk
    uint32_t next_fsn = 0;
  };
  enum class ChunkState : uint8_t { kInFlight, kToResend, kAcked, kAbandoned };
  struct Sent {
    std::shared_ptr<Message> message;
    uint32_t offset = 0;
    uint32_t length = 0;
    uint32_t fsn = 0;
    uint8_t flags = 0;
    ChunkState state = ChunkState::kInFlight;
    bool counted = true;  // in flight_
    bool fast_retransmitted = false;
    uint8_t misses = 0;
    uint16_t transmissions = 1;
    Instant sent_at{};
  };

  void write_chunk(Bytes& out, uint64_t tsn, const Sent& chunk);
  bool may_send(size_t length, bool ignore_cwnd) const;
  void abandon(const std::shared_ptr<Message>& message);
  bool expired(const Message& message, Instant now) const;
  void uncount(Sent& chunk);
  void settle(const Sent& chunk);
  void place_tails();
  void set_state(Sent& chunk, ChunkState state) {
    to_resend_ += (state == ChunkState::kToResend) - (chunk.state == ChunkState::kToResend);
    chunk.state = state;
  }
  void update_rto(Duration rtt);
  void advance_ack_point();
  void arm_t3(Instant now) { t3_ = now + rto_; }

  size_t packet_size_;
  size_t max_payload_ = 0;
  bool interleaved_ = false;
  bool partial_reliability_ = false;

  std::deque<std::shared_ptr<Message>> queue_;
  std::map<uint16_t, size_t> buffered_;
  std::map<uint16_t, size_t> unacked_;  // per stream: chunks sent, not acknowledged nor abandoned
  size_t buffered_total_ = 0;
  std::map<uint16_t, uint32_t> next_ssn_;
  std::map<std::pair<uint16_t, bool>, uint32_t> next_mid_;

  Ring<Sent> sent_;                              // TSNs from base_tsn_ on
  std::vector<std::shared_ptr<Message>> tails_;  // abandoned messages waiting for their tail TSN
  uint64_t base_tsn_ = 0;
  uint64_t next_tsn_ = 0;
  uint64_t ack_point_ = 0;  // RFC 3758 Advanced.Peer.Ack.Point
  bool forward_tsn_due_ = false;

  size_t flight_ = 0;
  size_t cwnd_ = 0;
  size_t ssthresh_ = 0;
  size_t partial_bytes_acked_ = 0;
  size_t peer_rwnd_ = 0;
  std::optional<uint64_t> recovery_exit_;
  bool fast_retransmit_pending_ = false;
  size_t to_resend_ = 0;    // chunks in state kToResend
  size_t outstanding_ = 0;  // chunks sent and not acknowledged (abandoned ones included)

  std::optional<Duration> srtt_;
  Duration rttvar_{};
  Duration rto_;
  std::optional<Instant> t3_;
  uint32_t error_count_ = 0;
  uint64_t retransmitted_ = 0;
};

}  // namespace vornalith::rtc::detail
