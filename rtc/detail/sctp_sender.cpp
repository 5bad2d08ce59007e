#include "rtc/detail/sctp_sender.hpp"

#include <algorithm>
#include <chrono>
#include <set>

namespace vornalith::rtc::detail {

namespace {

using namespace std::chrono_literals;

// RFC 9260 15 protocol parameters, with the lower minimum and maximum that WebRTC's data
// channels use for quicker recovery.
constexpr Duration kRtoInitial = 1s;
constexpr Duration kRtoMin = 200ms;
// RFC 9260 7.2.4: a TSN reported missing this often is retransmitted fast.
constexpr uint8_t kFastRetransmitMisses = 3;
// A message is not cut into a fragment smaller than this to fill the end of a packet; it goes
// whole into the next one.
constexpr size_t kMinFragment = 256;

}  // namespace

SctpSender::SctpSender(size_t packet_size) : packet_size_(packet_size), rto_(kRtoInitial) {}

void SctpSender::start(uint32_t initial_tsn, uint32_t peer_rwnd, bool interleaved,
                       bool partial_reliability) {
  interleaved_ = interleaved;
  partial_reliability_ = partial_reliability;
  max_payload_ = packet_size_ - kSctpCommonHeaderSize -
                 (interleaved ? kSctpIDataHeaderSize : kSctpDataHeaderSize);
  base_tsn_ = next_tsn_ = (uint64_t{1} << 40) + initial_tsn;
  ack_point_ = base_tsn_ - 1;
  peer_rwnd_ = peer_rwnd;
  // RFC 9260 7.2.1: initial cwnd = min(4 * MTU, max(2 * MTU, 4404)); ssthresh from the window.
  cwnd_ = std::min(4 * packet_size_, std::max<size_t>(2 * packet_size_, 4404));
  ssthresh_ = peer_rwnd;
}

void SctpSender::enqueue(uint16_t stream, uint32_t ppid, std::span<const uint8_t> bytes,
                         const SctpMessagePolicy& policy) {
  auto message = std::make_shared<Message>();
  message->stream = stream;
  message->ppid = ppid;
  message->bytes.assign(bytes.begin(), bytes.end());
  message->policy = policy;
  buffered_[stream] += bytes.size();
  buffered_total_ += bytes.size();
  queue_.push_back(std::move(message));
}

size_t SctpSender::buffered(uint16_t stream) const {
  auto it = buffered_.find(stream);
  return it == buffered_.end() ? 0 : it->second;
}

void SctpSender::reset_sequences(std::span<const uint16_t> streams) {
  auto reset = [&](uint16_t stream) {
    next_ssn_.erase(stream);
    next_mid_.erase({stream, false});
    next_mid_.erase({stream, true});
  };
  if (streams.empty()) {
    next_ssn_.clear();
    next_mid_.clear();
  }
  for (uint16_t stream : streams)
    reset(stream);
}

void SctpSender::place_tails() {
  // RFC 9260 6.9: a message's fragments take consecutive TSNs; no tail goes between them.
  if (!queue_.empty() && queue_.front()->started) return;
  for (const auto& message : tails_) {
    Sent tail;
    tail.message = message;
    tail.flags = kFlagEnd;
    tail.counted = false;
    tail.state = ChunkState::kAbandoned;
    sent_.push_back(std::move(tail));
    ++next_tsn_;
    ++outstanding_;
  }
  tails_.clear();
}

bool SctpSender::expired(const Message& message, Instant now) const {
  return partial_reliability_ && message.policy.expires && now >= *message.policy.expires;
}

void SctpSender::uncount(Sent& chunk) {
  if (!chunk.counted) return;
  chunk.counted = false;
  flight_ -= chunk.length;
}

void SctpSender::settle(const Sent& chunk) {
  auto it = unacked_.find(chunk.message->stream);
  if (it != unacked_.end() && --it->second == 0) unacked_.erase(it);
}

void SctpSender::abandon(const std::shared_ptr<Message>& message) {
  if (message->abandoned) return;
  message->abandoned = true;
  size_t unsent = message->bytes.size() - message->offset;
  if (unsent != 0) {
    auto it = buffered_.find(message->stream);
    it->second -= unsent;
    if (it->second == 0) buffered_.erase(it);
    buffered_total_ -= unsent;
    message->offset = message->bytes.size();
  }
  auto queued = std::find(queue_.begin(), queue_.end(), message);
  if (queued != queue_.end()) queue_.erase(queued);
  for (Sent& chunk : sent_) {
    if (chunk.message != message || chunk.state == ChunkState::kAcked ||
        chunk.state == ChunkState::kAbandoned) {
      continue;
    }
    uncount(chunk);
    settle(chunk);
    set_state(chunk, ChunkState::kAbandoned);
  }
  // The peer may have every chunk that was sent, and acknowledge past them before a FORWARD-TSN
  // arrives; its stream sequence would then wait for the message for good. One more TSN, never
  // sent and abandoned at once, keeps the FORWARD-TSN due until the peer has it (the same reason
  // other stacks send an abandoned message's remainder).
  if (message->started) tails_.push_back(message);
  place_tails();
  advance_ack_point();
}

void SctpSender::advance_ack_point() {
  // RFC 3758 3.5 C1: the ack point moves over abandoned chunks right after it.
  uint64_t point = std::max(ack_point_, base_tsn_ - 1);
  while (point + 1 < next_tsn_) {
    const Sent& chunk = sent_[point + 1 - base_tsn_];
    if (chunk.state != ChunkState::kAbandoned && chunk.state != ChunkState::kAcked) break;
    ++point;
  }
  // Only abandoned chunks justify a FORWARD-TSN; acknowledged ones are the peer's own news.
  while (point > base_tsn_ - 1 && sent_[point - base_tsn_].state == ChunkState::kAcked)
    --point;
  if (point > ack_point_) {
    ack_point_ = point;
    forward_tsn_due_ = true;
  }
}

void SctpSender::update_rto(Duration rtt) {
  // RFC 9260 6.3.1 with RTO.Alpha = 1/8, RTO.Beta = 1/4.
  if (!srtt_) {
    srtt_ = rtt;
    rttvar_ = rtt / 2;
  } else {
    Duration delta = *srtt_ > rtt ? *srtt_ - rtt : rtt - *srtt_;
    rttvar_ = rttvar_ - rttvar_ / 4 + delta / 4;
    srtt_ = *srtt_ - *srtt_ / 8 + rtt / 8;
  }
  rto_ = std::clamp(*srtt_ + 4 * rttvar_, kRtoMin, kSctpRtoMax);
}

bool SctpSender::handle_sack(Instant now, std::span<const uint8_t> v) {
  if (v.size() < 12) return false;
  uint64_t cum = unwrap32(base_tsn_ - 1, get32(v.data()));
  size_t a_rwnd = get32(v.data() + 4);
  size_t gap_count = get16(v.data() + 8);
  size_t dup_count = get16(v.data() + 10);
  if (v.size() < 12 + 4 * (gap_count + dup_count)) return false;
  // RFC 9260 6.2.1 D: a SACK behind the cumulative ack point is out of date.
  if (cum < base_tsn_ - 1) return true;
  if (cum >= next_tsn_) return false;

  size_t flight_before = flight_;
  size_t acked_by_cum = 0;
  bool cum_advanced = cum >= base_tsn_;
  std::optional<Duration> rtt;
  uint64_t highest_newly_acked = 0;
  auto newly_acked = [&](uint64_t tsn, Sent& chunk) {
    if (chunk.state == ChunkState::kAcked || chunk.state == ChunkState::kAbandoned) return false;
    // Karn's rule: only a chunk sent once gives an RTT sample.
    if (chunk.transmissions == 1) rtt = now - chunk.sent_at;
    highest_newly_acked = std::max(highest_newly_acked, tsn);
    uncount(chunk);
    settle(chunk);
    set_state(chunk, ChunkState::kAcked);
    --outstanding_;
    return true;
  };
  while (base_tsn_ <= cum) {
    Sent& chunk = sent_.front();
    if (newly_acked(base_tsn_, chunk)) {
      acked_by_cum += chunk.length;
    } else if (chunk.state == ChunkState::kAbandoned) {
      --outstanding_;
    }
    sent_.pop_front();
    ++base_tsn_;
  }
  const uint8_t* gap = v.data() + 12;
  for (size_t i = 0; i < gap_count; ++i, gap += 4) {
    uint64_t start = cum + get16(gap);
    uint64_t end = std::min<uint64_t>(cum + get16(gap + 2), next_tsn_ - 1);
    for (uint64_t tsn = std::max(start, base_tsn_); tsn <= end; ++tsn)
      newly_acked(tsn, sent_[tsn - base_tsn_]);
  }
  if (rtt) update_rto(*rtt);
  if (cum_advanced || highest_newly_acked != 0) error_count_ = 0;

  // RFC 9260 7.2.4: miss indications (HTNA); in fast recovery a cumulative advance counts for
  // every TSN still missing.
  bool in_recovery = recovery_exit_.has_value();
  uint64_t miss_limit = (in_recovery && cum_advanced) ? next_tsn_ : highest_newly_acked;
  bool marked = false;
  for (uint64_t tsn = base_tsn_; tsn < miss_limit && tsn < next_tsn_; ++tsn) {
    Sent& chunk = sent_[tsn - base_tsn_];
    if (chunk.state != ChunkState::kInFlight || chunk.fast_retransmitted) continue;
    if (++chunk.misses < kFastRetransmitMisses) continue;
    chunk.fast_retransmitted = true;
    set_state(chunk, ChunkState::kToResend);
    uncount(chunk);
    marked = true;
  }
  if (marked && !in_recovery) {
    // RFC 9260 7.2.3 and 7.2.4: enter fast recovery; one packet of retransmissions may go
    // regardless of the window.
    ssthresh_ = std::max(cwnd_ / 2, 4 * packet_size_);
    cwnd_ = ssthresh_;
    partial_bytes_acked_ = 0;
    recovery_exit_ = next_tsn_ - 1;
    fast_retransmit_pending_ = true;
  }
  if (recovery_exit_ && cum >= *recovery_exit_) recovery_exit_.reset();

  // RFC 9260 7.2.1 and 7.2.2: grow the window only when it was in full use and the cumulative
  // ack advanced, and not during fast recovery.
  if (acked_by_cum != 0 && !recovery_exit_ && flight_before + packet_size_ >= cwnd_) {
    if (cwnd_ <= ssthresh_) {
      cwnd_ += std::min(acked_by_cum, packet_size_);
    } else {
      partial_bytes_acked_ += acked_by_cum;
      if (partial_bytes_acked_ >= cwnd_) {
        partial_bytes_acked_ -= cwnd_;
        cwnd_ += packet_size_;
      }
    }
  }
  if (flight_ == 0) partial_bytes_acked_ = 0;
  peer_rwnd_ = a_rwnd > flight_ ? a_rwnd - flight_ : 0;

  // RFC 3758 3.5 C2 and C3: the ack point follows the cumulative ack; a peer still behind it
  // hears the FORWARD-TSN again.
  ack_point_ = std::max(ack_point_, base_tsn_ - 1);
  advance_ack_point();
  if (ack_point_ > base_tsn_ - 1) forward_tsn_due_ = true;

  // RFC 9260 6.3.2: T3 restarts when the earliest outstanding TSN is acknowledged and stops
  // when nothing is outstanding.
  if (outstanding_ == 0) {
    t3_.reset();
  } else if (cum_advanced || !t3_) {
    arm_t3(now);
  }
  return true;
}

void SctpSender::handle_t3(Instant now) {
  if (!t3_ || now < *t3_) return;
  // RFC 9260 6.3.3 E1-E3: halve to one packet, back off, and resend what was in flight.
  ssthresh_ = std::max(cwnd_ / 2, 4 * packet_size_);
  cwnd_ = packet_size_;
  partial_bytes_acked_ = 0;
  rto_ = std::min(rto_ * 2, kSctpRtoMax);
  recovery_exit_.reset();
  fast_retransmit_pending_ = false;
  ++error_count_;
  // Every chunk not acknowledged goes again, those already marked for fast retransmission
  // included: they stay marked, so none can be forgotten.
  for (Sent& chunk : sent_) {
    if (chunk.state != ChunkState::kInFlight) continue;
    uncount(chunk);
    set_state(chunk, ChunkState::kToResend);
  }
  if (ack_point_ > base_tsn_ - 1) forward_tsn_due_ = true;
  arm_t3(now);
}

bool SctpSender::may_send(size_t length, bool ignore_cwnd) const {
  // RFC 9260 6.1 A and B: one chunk may always go when nothing is in flight (the window probe);
  // otherwise the data must fit both windows.
  if (flight_ == 0) return true;
  if (ignore_cwnd) return true;
  return flight_ + length <= cwnd_ && length <= peer_rwnd_;
}

void SctpSender::write_chunk(Bytes& out, uint64_t tsn, const Sent& chunk) {
  const Message& m = *chunk.message;
  size_t header = interleaved_ ? kSctpIDataHeaderSize : kSctpDataHeaderSize;
  size_t length = header + chunk.length;
  // The header is made aside and the payload copied once, straight from the message.
  uint8_t p[kSctpIDataHeaderSize];
  p[0] = static_cast<uint8_t>(interleaved_ ? ChunkType::kIData : ChunkType::kData);
  p[1] = chunk.flags;
  set16(p + 2, static_cast<uint16_t>(length));
  set32(p + 4, static_cast<uint32_t>(tsn));
  set16(p + 8, m.stream);
  if (interleaved_) {
    set16(p + 10, 0);
    set32(p + 12, m.sequence);
    set32(p + 16, (chunk.flags & kFlagBegin) ? m.ppid : chunk.fsn);
  } else {
    set16(p + 10, static_cast<uint16_t>(m.sequence));
    set32(p + 12, m.ppid);
  }
  const uint8_t* payload = m.bytes.data() + chunk.offset;
  out.insert(out.end(), p, p + header);
  out.insert(out.end(), payload, payload + chunk.length);
  for (size_t pad = (4 - length % 4) % 4; pad > 0; --pad)
    out.push_back(0);
}

bool SctpSender::write_data(Instant now, Bytes& out, size_t room) {
  size_t header = interleaved_ ? kSctpIDataHeaderSize : kSctpDataHeaderSize;
  size_t start = out.size();
  auto used = [&] { return out.size() - start; };
  bool ignore_cwnd = fast_retransmit_pending_;
  // Retransmissions first, in TSN order.
  bool resent = false;
  bool resend_left = false;
  for (uint64_t tsn = base_tsn_; to_resend_ != 0 && tsn < next_tsn_; ++tsn) {
    Sent& chunk = sent_[tsn - base_tsn_];
    if (chunk.state != ChunkState::kToResend) continue;
    const Message& m = *chunk.message;
    // RFC 3758 and RFC 8831 6.1: a limited message is abandoned rather than resent past its
    // limit.
    if (expired(m, now) || (partial_reliability_ && m.policy.max_retransmits &&
                            chunk.transmissions > *m.policy.max_retransmits)) {
      abandon(chunk.message);
      continue;
    }
    size_t length = header + chunk.length;
    if (used() + length > room || !may_send(chunk.length, ignore_cwnd)) {
      resend_left = true;
      break;
    }
    write_chunk(out, tsn, chunk);
    set_state(chunk, ChunkState::kInFlight);
    chunk.counted = true;
    chunk.misses = 0;
    ++chunk.transmissions;
    chunk.sent_at = now;
    flight_ += chunk.length;
    peer_rwnd_ -= std::min(peer_rwnd_, size_t{chunk.length});
    ++retransmitted_;
    resent = true;
  }
  if (resent) fast_retransmit_pending_ = false;
  bool wrote = resent;
  // New data while the windows allow, once nothing waits to be resent.
  while (!resend_left && !queue_.empty()) {
    std::shared_ptr<Message> message = queue_.front();
    Message& m = *message;
    if (!m.started && !tails_.empty()) {
      place_tails();
      advance_ack_point();
    }
    if (expired(m, now)) {
      abandon(message);
      continue;
    }
    size_t remaining = m.bytes.size() - m.offset;
    if (used() + header >= room) break;
    size_t space = std::min(room - used() - header, max_payload_);
    size_t length = std::min(remaining, space);
    if (length < remaining && length < kMinFragment && used() != 0) break;
    if (remaining == 0 && used() + header > room) break;
    if (!may_send(length, false)) break;
    Sent chunk;
    chunk.message = message;
    chunk.offset = static_cast<uint32_t>(m.offset);
    chunk.length = static_cast<uint32_t>(length);
    chunk.sent_at = now;
    if (!m.started) {
      m.started = true;
      if (interleaved_) {
        m.sequence = next_mid_[{m.stream, m.policy.unordered}]++;
      } else if (!m.policy.unordered) {
        m.sequence = next_ssn_[m.stream]++;
      }
      chunk.flags |= kFlagBegin;
    }
    chunk.fsn = m.next_fsn++;
    if (m.policy.unordered) chunk.flags |= kFlagUnordered;
    m.offset += length;
    if (m.offset == m.bytes.size()) chunk.flags |= kFlagEnd;
    write_chunk(out, next_tsn_, chunk);
    flight_ += length;
    peer_rwnd_ -= std::min(peer_rwnd_, length);
    auto it = buffered_.find(m.stream);
    it->second -= length;
    if (it->second == 0) buffered_.erase(it);
    buffered_total_ -= length;
    ++unacked_[m.stream];
    sent_.push_back(std::move(chunk));
    ++next_tsn_;
    ++outstanding_;
    wrote = true;
    if (m.offset == m.bytes.size()) queue_.pop_front();
  }
  if (!tails_.empty()) {
    place_tails();
    advance_ack_point();
  }
  if (wrote && !t3_) arm_t3(now);
  return wrote;
}

void SctpSender::write_forward_tsn(Bytes& out, size_t room) {
  forward_tsn_due_ = false;
  if (ack_point_ <= base_tsn_ - 1) return;
  // RFC 3758 3.2: per ordered stream, the highest SSN skipped; with I-DATA (RFC 8260 2.3.1)
  // every abandoned message by stream, ordering and MID.
  std::map<uint16_t, uint32_t> ordered;               // stream: highest SSN or MID skipped
  std::set<std::pair<uint16_t, uint32_t>> unordered;  // I-DATA: stream and MID
  for (uint64_t tsn = base_tsn_; tsn <= ack_point_; ++tsn) {
    const Sent& chunk = sent_[tsn - base_tsn_];
    if (chunk.state != ChunkState::kAbandoned) continue;
    const Message& m = *chunk.message;
    if (m.policy.unordered) {
      if (interleaved_) unordered.emplace(m.stream, m.sequence);
      continue;
    }
    auto [it, fresh] = ordered.emplace(m.stream, m.sequence);
    // Abandoned in any order: the highest sequence in serial arithmetic wins.
    bool later = interleaved_
                     ? static_cast<int32_t>(m.sequence - it->second) > 0
                     : static_cast<int16_t>(static_cast<uint16_t>(m.sequence - it->second)) > 0;
    if (!fresh && later) it->second = m.sequence;
  }
  size_t entry = interleaved_ ? 8 : 4;
  WireWriter w(out);
  size_t at = w.begin_chunk(interleaved_ ? ChunkType::kIForwardTsn : ChunkType::kForwardTsn, 0);
  w.u32(static_cast<uint32_t>(ack_point_));
  size_t limit = room > 8 ? (room - 8) / entry : 0;
  size_t count = 0;
  for (auto [stream, sequence] : ordered) {
    if (count++ == limit) break;
    w.u16(stream);
    if (interleaved_) {
      w.u16(0);
      w.u32(sequence);
    } else {
      w.u16(static_cast<uint16_t>(sequence));
    }
  }
  for (auto [stream, mid] : unordered) {
    if (count++ >= limit) break;
    w.u16(stream);
    w.u16(1);
    w.u32(mid);
  }
  w.end(at);
}

}  // namespace vornalith::rtc::detail
