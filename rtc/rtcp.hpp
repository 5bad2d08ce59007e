// RTCP (RFC 3550 6, RFC 4585, RFC 5104): the compound packets the engine writes and reads —
// sender and receiver reports, source descriptions (CNAME), generic NACK, PLI, FIR and
// transport-wide congestion control feedback. Parsing
// reads every packet of a compound and skips kinds it does not know; malformed input yields
// nothing rather than a partial guess.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "rtc/types.hpp"

namespace vornalith::rtc {

struct ReportBlock {
  uint32_t ssrc = 0;
  uint8_t fraction_lost = 0;
  uint32_t cumulative_lost = 0;  // 24 bits
  uint32_t highest_sequence = 0;
  uint32_t jitter = 0;
  uint32_t last_sr = 0;              // middle 32 bits of the last SR's NTP time
  uint32_t delay_since_last_sr = 0;  // 1/65536 s

  friend bool operator==(const ReportBlock&, const ReportBlock&) = default;
};

struct SenderReport {
  uint32_t ssrc = 0;
  uint64_t ntp_time = 0;  // 32.32 fixed-point seconds since 1900
  uint32_t rtp_time = 0;
  uint32_t packet_count = 0;
  uint32_t octet_count = 0;
  std::vector<ReportBlock> blocks;

  friend bool operator==(const SenderReport&, const SenderReport&) = default;
};

struct ReceiverReport {
  uint32_t ssrc = 0;
  std::vector<ReportBlock> blocks;

  friend bool operator==(const ReceiverReport&, const ReceiverReport&) = default;
};

struct SourceDescription {
  uint32_t ssrc = 0;
  std::string cname;

  friend bool operator==(const SourceDescription&, const SourceDescription&) = default;
};

// RFC 4585 6.2.1: the sequence numbers the receiver misses.
struct Nack {
  uint32_t sender_ssrc = 0;
  uint32_t media_ssrc = 0;
  std::vector<uint16_t> sequences;

  friend bool operator==(const Nack&, const Nack&) = default;
};

// RFC 4585 6.3.1: picture loss indication.
struct Pli {
  uint32_t sender_ssrc = 0;
  uint32_t media_ssrc = 0;

  friend bool operator==(const Pli&, const Pli&) = default;
};

// RFC 5104 4.3.1: full intra request for one source, with its command sequence number.
struct Fir {
  uint32_t sender_ssrc = 0;
  uint32_t media_ssrc = 0;
  uint8_t sequence = 0;

  friend bool operator==(const Fir&, const Fir&) = default;
};

// Transport-wide congestion control feedback (RTPFB, FMT 15): for each packet from
// `base_sequence` on, by its transport-wide sequence number, whether it arrived and when. The
// receiver's clock starts at `reference_time` (24 bits, 64 ms units); each received packet's
// delta counts 250 µs ticks from the previous received packet (the first: from the reference
// time). Deltas in 0..255 take one byte on the wire, others two (signed).
struct TransportFeedback {
  uint32_t sender_ssrc = 0;
  uint32_t media_ssrc = 0;
  uint16_t base_sequence = 0;
  uint32_t reference_time = 0;  // 24 bits
  uint8_t feedback_count = 0;
  std::vector<std::optional<int16_t>> deltas;  // one per packet; nothing when it was not received

  friend bool operator==(const TransportFeedback&, const TransportFeedback&) = default;
};

// Units of the transport-wide feedback's times.
inline constexpr Duration kFeedbackReferenceUnit = std::chrono::milliseconds(64);
inline constexpr Duration kFeedbackDeltaUnit = std::chrono::microseconds(250);
// Packets one transport-wide feedback packet describes at most (its count field is 16 bits).
inline constexpr size_t kMaxFeedbackStatuses = 0xFFFF;

using RtcpPacket =
    std::variant<SenderReport, ReceiverReport, SourceDescription, Nack, Pli, Fir, TransportFeedback>;

// Every packet of a compound RTCP packet in order, or nothing when the compound is malformed.
std::optional<std::vector<RtcpPacket>> parse_rtcp(std::span<const uint8_t> bytes);

// Appends one packet to a compound.
void write_rtcp(Bytes& out, const RtcpPacket& packet);

}  // namespace vornalith::rtc
