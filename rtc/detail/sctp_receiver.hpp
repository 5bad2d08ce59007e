// The receiving half of an SCTP association: TSN tracking with gap blocks and duplicates,
// reassembly of DATA (RFC 9260 6.9) or I-DATA (RFC 8260) fragments, ordered delivery per stream,
// FORWARD-TSN (RFC 3758) and the incoming side of stream reset (RFC 6525). Not thread-safe.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <span>
#include <tuple>
#include <vector>

#include "rtc/detail/sctp_wire.hpp"
#include "rtc/types.hpp"

namespace vornalith::rtc::detail {

struct ReceivedMessage {
  uint16_t stream = 0;
  uint32_t ppid = 0;
  Bytes bytes;
  bool oversized = false;  // ran past the message limit; `bytes` is empty
};

// Messages of the largest size whose beginnings may be held beyond the window (see a_rwnd()).
inline constexpr size_t kSctpPartialMessagesAllowed = 16;

class SctpReceiver {
 public:
  // `window` bounds the bytes held for reassembly and ordering (and is the a_rwnd announced);
  // `max_message` bounds one message.
  SctpReceiver(size_t window, size_t max_message)
      : window_(window),
        max_message_(max_message),
        partial_allowance_(kSctpPartialMessagesAllowed * max_message) {}

  // The peer's initial TSN; `interleaved` when both sides agreed on I-DATA.
  void start(uint32_t peer_initial_tsn, bool interleaved);

  // kExhausted: the next chunk in sequence would pass what the receiver holds at most (see
  // a_rwnd()); nothing more can be taken, and the association must end.
  enum class DataResult : uint8_t { kNew, kDuplicate, kDropped, kMalformed, kExhausted };
  DataResult handle_data(const ChunkView& chunk);
  // FORWARD-TSN or I-FORWARD-TSN value; false when malformed.
  bool handle_forward_tsn(const ChunkView& chunk);
  // RFC 6525 5.2.2: an outgoing reset of the peer may be done once every TSN up to the peer's
  // last assigned one has arrived.
  bool reached(uint32_t tsn) const { return unwrap32(cum_, tsn) <= cum_; }
  void reset_streams(std::span<const uint16_t> streams);

  // A SACK chunk of at most `max_size` bytes; reported duplicates are forgotten.
  void write_sack(Bytes& out, size_t max_size);
  uint32_t cumulative_tsn() const { return static_cast<uint32_t>(cum_); }
  // The window announced. A peer may interleave the fragments of several messages (RFC 8260),
  // and a message is handed out only whole: were the fragments of messages begun counted
  // against the window, a few large messages could fill it before any is complete, and the
  // peer would be left sending one chunk per round trip (RFC 9260 6.1 A). So up to
  // partial_allowance() bytes of messages begun are held beside the window. What passes both
  // is taken only as the next TSN in sequence, up to one more message of the largest size.
  uint32_t a_rwnd() const {
    size_t counted = counted_bytes();
    return counted >= window_ ? 0 : static_cast<uint32_t>(window_ - counted);
  }
  size_t held_bytes() const { return held_bytes_; }
  size_t partial_allowance() const { return partial_allowance_; }
  bool has_gaps() const { return !held_.empty(); }
  bool has_duplicates() const { return !duplicates_.empty(); }

  std::deque<ReceivedMessage>& messages() { return messages_; }

 private:
  struct Fragment {
    uint8_t flags = 0;
    uint16_t stream = 0;
    uint32_t sequence = 0;  // SSN (DATA) or MID (I-DATA)
    uint32_t ppid = 0;
    uint32_t fsn = 0;  // I-DATA only
    Bytes bytes;
    bool delivered = false;  // a whole unordered message handed out on arrival
  };
  // DATA fragments are consecutive in TSN, so one assembly serves them all; I-DATA messages
  // interleave and are told apart by stream, ordering and MID.
  using AssemblyKey = std::tuple<uint32_t, bool, uint32_t>;
  struct Assembly {
    uint32_t ppid = 0;
    uint32_t next_fsn = 0;
    uint64_t last_tsn = 0;
    Bytes bytes;
    bool oversized = false;
  };
  struct InStream {
    uint64_t next = 0;  // next SSN / MID to deliver, unwrapped
    std::map<uint64_t, ReceivedMessage> waiting;
  };

  // `payload` is the fragment's bytes (counted as held), in `fragment` or still in the packet.
  void consume(uint64_t tsn, Fragment& fragment, std::span<const uint8_t> payload);
  void complete(uint16_t stream, bool unordered, uint32_t sequence, Assembly& assembly);
  void deliver_ordered(uint16_t stream, uint32_t sequence, ReceivedMessage message);
  void drain(InStream& in);
  void advance();
  void hold(int64_t bytes) {
    held_bytes_ = static_cast<size_t>(static_cast<int64_t>(held_bytes_) + bytes);
  }
  // Bytes added to (or taken from) the messages being reassembled.
  void hold_partial(int64_t bytes) {
    partial_bytes_ = static_cast<size_t>(static_cast<int64_t>(partial_bytes_) + bytes);
  }
  size_t counted_bytes() const {
    return held_bytes_ - std::min(partial_bytes_, partial_allowance_);
  }
  void drop_assembly(std::map<AssemblyKey, Assembly>::iterator at);

  size_t window_;
  size_t max_message_;
  bool interleaved_ = false;
  uint64_t cum_ = 0;
  std::map<uint64_t, Fragment> held_;  // received above the cumulative TSN
  std::map<AssemblyKey, Assembly> assemblies_;
  std::map<uint16_t, InStream> streams_;
  size_t partial_allowance_;
  size_t held_bytes_ = 0;
  size_t partial_bytes_ = 0;      // of held_bytes_, in assemblies_
  size_t last_message_size_ = 0;  // of the last message reassembled from fragments
  std::vector<uint32_t> duplicates_;
  std::deque<ReceivedMessage> messages_;
};

}  // namespace vornalith::rtc::detail
