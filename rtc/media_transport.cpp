#include "rtc/media_transport.hpp"

#include <algorithm>

#include "rtc/detail/random.hpp"
#include "rtc/rtcp.hpp"
#include "rtc/rtp_packet.hpp"
#include "rtc/rtp_packetizer.hpp"

namespace vornalith::rtc {

namespace {

// RFC 4588 4: an RTX payload starts with the original sequence number.
constexpr size_t kRtxHeaderSize = 2;
// Seconds between the NTP epoch (1900) and the engine's clock origin are irrelevant to peers,
// which only relate the reports of one sender; the engine's clock is used as it is.
uint64_t ntp_time(Instant t) {
  auto ns = static_cast<uint64_t>(t.time_since_epoch().count());
  uint64_t seconds = ns / 1'000'000'000;
  uint64_t fraction = ((ns % 1'000'000'000) << 32) / 1'000'000'000;
  return seconds << 32 | fraction;
}

// http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time: 6.18 fixed-point seconds.
uint32_t abs_send_time(Instant t) {
  auto ns = static_cast<uint64_t>(t.time_since_epoch().count());
  return static_cast<uint32_t>(((ns << 18) / 1'000'000'000) & 0xFFFFFF);
}

// The 64-bit sequence number nearest to `last` with these low 16 bits (RFC 3550 A.1).
uint64_t unwrap16(uint64_t last, uint16_t value) {
  uint64_t candidate = (last & ~uint64_t{0xFFFF}) | value;
  if (candidate + 0x8000 < last)
    candidate += 0x10000;
  else if (candidate > last + 0x8000 && candidate >= 0x10000)
    candidate -= 0x10000;
  return candidate;
}

uint64_t unwrap32(uint64_t last, uint32_t value) {
  uint64_t candidate = (last & ~uint64_t{0xFFFFFFFF}) | value;
  if (candidate + 0x80000000ull < last)
    candidate += 0x100000000ull;
  else if (candidate > last + 0x80000000ull && candidate >= 0x100000000ull)
    candidate -= 0x100000000ull;
  return candidate;
}

}  // namespace

// One packet of the jitter buffer.
struct BufferedPacket {
  uint8_t pt = 0;
  bool marker = false;
  uint32_t timestamp = 0;
  Instant arrival{};
  Bytes payload;
};

struct MediaTransport::Receiver {
  uint32_t ssrc = 0;
  bool started = false;
  uint64_t next = 0;     // the extended sequence number of the next frame's first packet
  uint64_t highest = 0;  // the highest extended sequence number seen
  uint64_t last_timestamp = 0;
  bool timestamp_known = false;
  bool discontinuity = false;
  std::map<uint64_t, BufferedPacket> buffer;
  struct Missing {
    Instant first_seen;
    Instant last_sent;
    int tries = 0;
  };
  std::map<uint64_t, Missing> missing;
  std::optional<Instant> gap_since;
  // Reception statistics for receiver reports (RFC 3550 6.4.1, A.3).
  uint64_t received = 0;
  uint64_t base = 0;
  uint64_t expected_prior = 0;
  uint64_t received_prior = 0;
  uint32_t last_sr = 0;
  std::optional<Instant> last_sr_at;
};

struct MediaTransport::Line {
  NegotiatedMedia media;
  LocalSource source;
  bool sending = false;
  // Sending state.
  uint16_t sequence = 0;
  uint16_t rtx_sequence = 0;
  uint32_t timestamp_offset = 0;
  uint32_t last_timestamp = 0;
  Instant last_wall{};
  bool sent_any = false;
  uint64_t packets_sent = 0;
  uint64_t octets_sent = 0;
  std::vector<Bytes> cache = std::vector<Bytes>(kResendCacheSize);  // by sequence % size
  size_t queued_packets = 0;
  size_t queued_bytes = 0;
  std::deque<Instant> queued_at;  // enqueue times of this line's unsent packets, oldest first
  uint8_t last_fir_sequence = 0;
  bool fir_seen = false;
  uint8_t fir_sequence = 0;
  // Receiving state, one per remote media SSRC.
  std::vector<Receiver> receivers;

  const PayloadParams* payload(uint8_t pt) const {
    for (const PayloadParams& p : media.payloads)
      if (p.pt == pt) return &p;
    return nullptr;
  }
  const PayloadParams* payload_for_rtx(uint8_t rtx_pt) const {
    for (const PayloadParams& p : media.payloads)
      if (p.rtx_pt == rtx_pt) return &p;
    return nullptr;
  }
  std::optional<uint8_t> rtx_pt() const {
    for (const PayloadParams& p : media.payloads)
      if (p.rtx_pt) return p.rtx_pt;
    return std::nullopt;
  }
  Receiver& receiver(uint32_t ssrc) {
    for (Receiver& r : receivers)
      if (r.ssrc == ssrc) return r;
    receivers.push_back(Receiver{});
    receivers.back().ssrc = ssrc;
    return receivers.back();
  }
  bool owns_remote(uint32_t ssrc) const {
    for (uint32_t s : media.remote_ssrcs)
      if (s == ssrc) return true;
    for (const auto& [m, r] : media.remote_rtx)
      if (m == ssrc || r == ssrc) return true;
    for (const Receiver& r : receivers)
      if (r.ssrc == ssrc) return true;
    return false;
  }
};

struct MediaTransport::Queued {
  Line* line = nullptr;
  Instant queued{};
  Bytes packet;         // unprotected
  bool counted = true;  // part of the line's queue snapshot
};

MediaTransport::MediaTransport(std::string cname, uint64_t start_bps)
    : cname_(std::move(cname)), rtcp_ssrc_(detail::random_u32_nonzero()), target_bps_(start_bps) {}

MediaTransport::~MediaTransport() = default;

void MediaTransport::add_line(const NegotiatedMedia& media, const LocalSource& source) {
  auto line = std::make_unique<Line>();
  line->media = media;
  line->source = source;
  line->sending = sends(media.direction) && source.ssrc != 0;
  // RFC 3550 5.1: random initial sequence numbers and timestamp offsets.
  line->sequence = static_cast<uint16_t>(detail::random_u64());
  line->rtx_sequence = static_cast<uint16_t>(detail::random_u64());
  line->timestamp_offset = static_cast<uint32_t>(detail::random_u64());
  lines_.push_back(std::move(line));
}

bool MediaTransport::start(const SrtpKeyMaterial& keys) {
  srtp_ = SrtpContext::create(keys);
  return srtp_ != nullptr;
}

MediaTransport::Line* MediaTransport::find(std::string_view mid) {
  for (auto& line : lines_)
    if (line->media.mid == mid) return line.get();
  return nullptr;
}

const MediaTransport::Line* MediaTransport::find(std::string_view mid) const {
  for (const auto& line : lines_)
    if (line->media.mid == mid) return line.get();
  return nullptr;
}

std::vector<PayloadParams> MediaTransport::payload_params(std::string_view mid) const {
  const Line* line = find(mid);
  return line ? line->media.payloads : std::vector<PayloadParams>{};
}

bool MediaTransport::sends_on(std::string_view mid) const {
  const Line* line = find(mid);
  return line && line->sending;
}

WriteResult MediaTransport::write(std::string_view mid, uint8_t pt, Instant wall_time,
                                  uint64_t rtp_time, std::span<const uint8_t> frame) {
  if (frame.empty()) return {WriteStatus::kError, "empty frame"};
  Line* line = find(mid);
  if (!line || !line->sending) return {WriteStatus::kNotWritten, "the line does not send"};
  const PayloadParams* params = line->payload(pt);
  if (!params) return {WriteStatus::kNotWritten, "payload type not negotiated"};
  if (!srtp_) return {WriteStatus::kNotWritten, "not connected"};
  if (line->queued_packets >= kMaxPacerPackets) {
    return {WriteStatus::kNotWritten, "the send queue is full"};
  }
  std::vector<Bytes> payloads = packetize(params->codec, frame, kMaxRtpPayload);
  if (payloads.empty()) return {WriteStatus::kError, "nothing to send in the frame"};
  // The 64-bit media time is cut to RTP's 32 bits after the line's random offset.
  uint32_t timestamp = static_cast<uint32_t>(rtp_time) + line->timestamp_offset;
  // The owner's clock as of this write: the engine's own lags until its next input.
  Instant queued = std::max(now_, wall_time);
  bool video = params->codec != Codec::kOpus;
  RtpHeaderExtensions x;
  x.mid_id = line->media.extensions.mid;
  x.mid = line->media.mid;
  x.transport_cc_id = line->media.extensions.transport_cc;
  x.abs_send_time_id = line->media.extensions.abs_send_time;
  for (size_t i = 0; i < payloads.size(); ++i) {
    bool marker = video && i + 1 == payloads.size();
    uint16_t sequence = line->sequence++;
    Bytes packet = write_rtp(marker, pt, sequence, timestamp, line->source.ssrc, x, payloads[i]);
    line->cache[sequence % kResendCacheSize] = packet;
    line->queued_packets++;
    line->queued_bytes += packet.size();
    line->queued_at.push_back(queued);
    (video ? queue_ : priority_queue_).push_back(Queued{line, queued, std::move(packet)});
  }
  line->last_timestamp = timestamp;
  line->last_wall = wall_time;
  line->sent_any = true;
  pace(now_);
  return {};
}

void MediaTransport::resend(Line& line, uint16_t sequence, Instant now) {
  const Bytes& cached = line.cache[sequence % kResendCacheSize];
  auto original = parse_rtp(cached);
  if (!original || original->sequence != sequence) return;  // fell out of the cache
  auto rtx_pt = line.rtx_pt();
  const PayloadParams* params = line.payload(original->payload_type);
  Bytes packet;
  if (rtx_pt && params && params->rtx_pt && line.source.rtx_ssrc != 0) {
    // RFC 4588 4: the RTX packet carries the original sequence number, then the payload.
    Bytes payload{static_cast<uint8_t>(sequence >> 8), static_cast<uint8_t>(sequence)};
    payload.insert(payload.end(), original->payload.begin(), original->payload.end());
    RtpHeaderExtensions x;
    x.mid_id = line.media.extensions.mid;
    x.mid = line.media.mid;
    x.transport_cc_id = line.media.extensions.transport_cc;
    x.abs_send_time_id = line.media.extensions.abs_send_time;
    packet = write_rtp(original->marker, *params->rtx_pt, line.rtx_sequence++, original->timestamp,
                       line.source.rtx_ssrc, x, payload);
  } else {
    packet = cached;
  }
  ++packets_resent_;
  line.queued_packets++;
  line.queued_bytes += packet.size();
  line.queued_at.push_back(now);
  priority_queue_.push_back(Queued{&line, now, std::move(packet)});
}

void MediaTransport::pace(Instant now) {
  if (!srtp_) return;
  uint64_t rate = std::max<uint64_t>(
      kMinPacingBps, static_cast<uint64_t>(static_cast<double>(target_bps_) * kPacingFactor));
  double elapsed = std::chrono::duration<double>(now - budget_at_).count();
  if (elapsed > 0) {
    budget_bytes_ =
        std::min<double>(budget_bytes_ + elapsed * static_cast<double>(rate) / 8, kPacerBurstBytes);
    budget_at_ = now;
  }
  while (budget_bytes_ > 0 && (!priority_queue_.empty() || !queue_.empty())) {
    auto& from = priority_queue_.empty() ? queue_ : priority_queue_;
    Queued q = std::move(from.front());
    from.pop_front();
    Line& line = *q.line;
    line.queued_packets--;
    line.queued_bytes -= q.packet.size();
    if (!line.queued_at.empty()) line.queued_at.pop_front();
    // Stamped as the packet leaves, so feedback reports the order of the wire.
    if (auto at = extension_offset(q.packet, line.media.extensions.transport_cc, 2)) {
      q.packet[*at] = static_cast<uint8_t>(transport_sequence_ >> 8);
      q.packet[*at + 1] = static_cast<uint8_t>(transport_sequence_);
      ++transport_sequence_;
    }
    if (auto at = extension_offset(q.packet, line.media.extensions.abs_send_time, 3)) {
      uint32_t t = abs_send_time(now);
      q.packet[*at] = static_cast<uint8_t>(t >> 16);
      q.packet[*at + 1] = static_cast<uint8_t>(t >> 8);
      q.packet[*at + 2] = static_cast<uint8_t>(t);
    }
    line.packets_sent++;
    line.octets_sent += q.packet.size() - kRtpHeaderSize;
    budget_bytes_ -= static_cast<double>(q.packet.size());
    if (srtp_->protect_rtp(q.packet)) datagrams_.push_back(std::move(q.packet));
  }
}

void MediaTransport::request_keyframe(std::string_view mid) {
  Line* line = find(mid);
  if (!line || !srtp_) return;
  uint32_t sender = line->sending ? line->source.ssrc : rtcp_ssrc_;
  std::vector<uint32_t> sources = line->media.remote_ssrcs;
  for (const Receiver& r : line->receivers)
    if (std::find(sources.begin(), sources.end(), r.ssrc) == sources.end())
      sources.push_back(r.ssrc);
  bool fir_only =
      !line->media.payloads.empty() && !line->media.payloads[0].pli && line->media.payloads[0].fir;
  Bytes compound;
  write_rtcp(compound, ReceiverReport{sender, {}});
  for (uint32_t ssrc : sources) {
    if (fir_only) {
      write_rtcp(compound, Fir{sender, ssrc, line->fir_sequence++});
    } else {
      write_rtcp(compound, Pli{sender, ssrc});
    }
  }
  if (!sources.empty()) send_rtcp(std::move(compound));
}

void MediaTransport::set_desired_bitrate(uint64_t bps) {
  desired_bps_ = bps;
  if (bps > 0) target_bps_ = bps;
}

std::optional<StreamTx> MediaTransport::stream_tx(std::string_view mid) const {
  const Line* line = find(mid);
  if (!line || !line->sending) return std::nullopt;
  StreamTx tx;
  if (!line->queued_at.empty()) tx.oldest_unsent = line->queued_at.front();
  tx.queued_packets = line->queued_packets;
  tx.queued_bytes = line->queued_bytes;
  return tx;
}

MediaTransport::Line* MediaTransport::line_for(const RtpPacket& packet) {
  // RFC 8843 9.2: the mid header extension names the line; then the signalled SSRCs; then a
  // payload type that only one line uses.
  for (auto& line : lines_) {
    uint8_t id = line->media.extensions.mid;
    if (!id) continue;
    if (auto mid = packet.extension(id)) {
      std::string_view text(reinterpret_cast<const char*>(mid->data()), mid->size());
      if (text == line->media.mid) return line.get();
    }
  }
  for (auto& line : lines_)
    if (line->owns_remote(packet.ssrc)) return line.get();
  Line* only = nullptr;
  for (auto& line : lines_) {
    if (line->payload(packet.payload_type) || line->payload_for_rtx(packet.payload_type)) {
      if (only) return nullptr;
      only = line.get();
    }
  }
  return only;
}

void MediaTransport::handle_rtp(Instant now, std::span<const uint8_t> bytes) {
  now_ = std::max(now_, now);
  if (!srtp_) return;
  Bytes packet(bytes.begin(), bytes.end());
  if (!srtp_->unprotect_rtp(packet)) {
    ++packets_dropped_;
    return;
  }
  auto parsed = parse_rtp(packet);
  if (!parsed) {
    ++packets_dropped_;
    return;
  }
  Line* line = line_for(*parsed);
  if (!line || !receives(line->media.direction)) {
    ++packets_dropped_;
    return;
  }
  if (const PayloadParams* base = line->payload_for_rtx(parsed->payload_type)) {
    // RFC 4588 4: restore the original packet from the retransmission.
    if (parsed->payload.size() < kRtxHeaderSize) return;
    uint16_t original = static_cast<uint16_t>(parsed->payload[0] << 8 | parsed->payload[1]);
    uint32_t media_ssrc = 0;
    for (const auto& [m, r] : line->media.remote_rtx)
      if (r == parsed->ssrc) media_ssrc = m;
    if (media_ssrc == 0 && line->receivers.size() == 1) media_ssrc = line->receivers[0].ssrc;
    if (media_ssrc == 0) return;
    RtpPacket restored = *parsed;
    restored.payload_type = base->pt;
    restored.payload = parsed->payload.subspan(kRtxHeaderSize);
    restored.ssrc = media_ssrc;
    receive(*line, line->receiver(media_ssrc), now, original, restored);
    return;
  }
  if (!line->payload(parsed->payload_type)) {
    ++packets_dropped_;
    return;
  }
  receive(*line, line->receiver(parsed->ssrc), now, parsed->sequence, *parsed);
}

void MediaTransport::receive(Line& line, Receiver& r, Instant now, uint16_t sequence,
                             const RtpPacket& packet) {
  uint64_t ext;
  if (!r.started) {
    r.started = true;
    ext = uint64_t{1} << 32 | sequence;  // room below for packets that arrive late
    r.next = ext;
    r.highest = ext;
    r.base = ext;
  } else {
    ext = unwrap16(r.highest, sequence);
  }
  if (ext < r.next || r.buffer.contains(ext)) return;  // late or duplicate
  r.received++;
  r.missing.erase(ext);
  if (ext > r.highest) {
    bool feedback = std::any_of(line.media.payloads.begin(), line.media.payloads.end(),
                                [](const PayloadParams& p) { return p.nack; });
    if (feedback && ext - r.highest - 1 <= kMaxMissingPackets) {
      for (uint64_t s = r.highest + 1; s < ext; ++s)
        r.missing[s] = Receiver::Missing{now, Instant{}, 0};
    }
    r.highest = ext;
  }
  if (r.buffer.size() >= kMaxReorderPackets) {
    r.buffer.erase(r.buffer.begin());
    r.discontinuity = true;
  }
  r.buffer[ext] = BufferedPacket{packet.payload_type, packet.marker, packet.timestamp, now,
                                 Bytes(packet.payload.begin(), packet.payload.end())};
  send_nacks(line, r, now);
  reassemble(line, r, now);
}

void MediaTransport::send_nacks(Line& line, Receiver& r, Instant now) {
  std::vector<uint16_t> due;
  for (auto it = r.missing.begin(); it != r.missing.end();) {
    auto& m = it->second;
    if (it->first < r.next || m.tries >= kMaxNackTries) {
      it = r.missing.erase(it);
      continue;
    }
    if (m.tries == 0 || now - m.last_sent >= kNackRetryInterval) {
      m.tries++;
      m.last_sent = now;
      due.push_back(static_cast<uint16_t>(it->first));
    }
    ++it;
  }
  if (due.empty()) return;
  uint32_t sender = line.sending ? line.source.ssrc : rtcp_ssrc_;
  Bytes compound;
  write_rtcp(compound, ReceiverReport{sender, {}});
  write_rtcp(compound, Nack{sender, r.ssrc, due});
  send_rtcp(std::move(compound));
}

void MediaTransport::reassemble(Line& line, Receiver& r, Instant now) {
  for (;;) {
    if (r.buffer.empty()) {
      r.gap_since.reset();
      return;
    }
    // Progress stops at a missing packet; after kMaxReassemblyWait the packets it held up are
    // given up and the next frame is reported with `discontinuity`.
    bool waited_out = r.gap_since && now - *r.gap_since >= kMaxReassemblyWait;
    auto first = r.buffer.begin();
    if (first->first != r.next) {
      if (!waited_out) {
        if (!r.gap_since) r.gap_since = now;
        return;
      }
      r.next = first->first;
      r.discontinuity = true;
      for (auto it = r.missing.begin(); it != r.missing.end() && it->first < r.next;)
        it = r.missing.erase(it);
    }
    const PayloadParams* params = line.payload(first->second.pt);
    if (!params) {
      r.buffer.erase(first);
      r.next++;
      continue;
    }
    bool audio = params->codec == Codec::kOpus;
    uint32_t timestamp = first->second.timestamp;
    std::vector<std::span<const uint8_t>> payloads;
    Instant arrival = first->second.arrival;
    uint64_t s = first->first;
    bool complete = false;
    for (auto it = first; it != r.buffer.end() && it->first == s; ++it) {
      if (it->second.timestamp != timestamp) {
        complete = true;  // the frame ended on the previous packet, its marker bit unset
        break;
      }
      payloads.push_back(it->second.payload);
      arrival = std::max(arrival, it->second.arrival);
      ++s;
      if (audio || it->second.marker) {
        complete = true;
        break;
      }
    }
    if (!complete) {
      if (r.buffer.lower_bound(s) == r.buffer.end()) {
        // The rest of the frame is still on its way (or paced out slowly): nothing is missing.
        r.gap_since.reset();
        return;
      }
      if (!waited_out) {
        if (!r.gap_since) r.gap_since = now;
        return;
      }
      r.buffer.erase(first, r.buffer.lower_bound(s));
      r.next = s;
      r.discontinuity = true;
      continue;
    }
    r.gap_since.reset();
    auto frame = depacketize(params->codec, payloads);
    uint64_t rtp_time = r.timestamp_known ? unwrap32(r.last_timestamp, timestamp) : timestamp;
    r.last_timestamp = rtp_time;
    r.timestamp_known = true;
    uint8_t pt = first->second.pt;
    r.buffer.erase(first, r.buffer.lower_bound(s));
    r.next = s;
    if (!frame) {
      r.discontinuity = true;
      continue;
    }
    events_.push_back(
        Event{MediaData{line.media.mid, pt, params->codec, params->clock_rate, rtp_time,
                        frame->keyframe, r.discontinuity, arrival, std::move(frame->bytes)}});
    r.discontinuity = false;
  }
}

void MediaTransport::handle_rtcp(Instant now, std::span<const uint8_t> bytes) {
  now_ = std::max(now_, now);
  if (!srtp_) return;
  Bytes packet(bytes.begin(), bytes.end());
  if (!srtp_->unprotect_rtcp(packet)) {
    ++packets_dropped_;
    return;
  }
  auto parsed = parse_rtcp(packet);
  if (!parsed) {
    ++packets_dropped_;
    return;
  }
  auto sending_line = [&](uint32_t ssrc) -> Line* {
    for (auto& line : lines_)
      if (line->sending && line->source.ssrc == ssrc) return line.get();
    return nullptr;
  };
  for (const RtcpPacket& p : *parsed) {
    if (auto* nack = std::get_if<Nack>(&p)) {
      if (Line* line = sending_line(nack->media_ssrc)) {
        for (uint16_t s : nack->sequences)
          resend(*line, s, now);
      }
    } else if (auto* pli = std::get_if<Pli>(&p)) {
      if (Line* line = sending_line(pli->media_ssrc)) {
        events_.push_back(Event{KeyframeRequest{line->media.mid}});
      }
    } else if (auto* fir = std::get_if<Fir>(&p)) {
      // RFC 5104 4.3.1.2: a repeated command sequence number is the same request.
      if (Line* line = sending_line(fir->media_ssrc)) {
        if (!line->fir_seen || fir->sequence != line->last_fir_sequence) {
          line->fir_seen = true;
          line->last_fir_sequence = fir->sequence;
          events_.push_back(Event{KeyframeRequest{line->media.mid}});
        }
      }
    } else if (auto* sr = std::get_if<SenderReport>(&p)) {
      for (auto& line : lines_) {
        for (Receiver& r : line->receivers) {
          if (r.ssrc != sr->ssrc) continue;
          r.last_sr = static_cast<uint32_t>(sr->ntp_time >> 16);
          r.last_sr_at = now;
        }
      }
    }
  }
  pace(now_);
}

void MediaTransport::send_rtcp(Bytes compound) {
  if (!srtp_ || compound.empty()) return;
  if (srtp_->protect_rtcp(compound)) datagrams_.push_back(std::move(compound));
}

void MediaTransport::send_reports(Instant now) {
  Bytes compound;
  std::vector<ReportBlock> blocks;
  for (auto& line : lines_) {
    for (Receiver& r : line->receivers) {
      if (!r.started) continue;
      // RFC 3550 A.3: loss over the interval and in total.
      uint64_t expected = r.highest - r.base + 1;
      uint64_t lost = expected > r.received ? expected - r.received : 0;
      uint64_t expected_interval = expected - r.expected_prior;
      uint64_t received_interval = r.received - r.received_prior;
      r.expected_prior = expected;
      r.received_prior = r.received;
      uint64_t lost_interval =
          expected_interval > received_interval ? expected_interval - received_interval : 0;
      ReportBlock b;
      b.ssrc = r.ssrc;
      b.fraction_lost = expected_interval == 0
                            ? 0
                            : static_cast<uint8_t>(std::min<uint64_t>(
                                  255, (lost_interval << 8) / expected_interval));
      b.cumulative_lost = static_cast<uint32_t>(std::min<uint64_t>(lost, 0x7FFFFF));
      b.highest_sequence = static_cast<uint32_t>(r.highest);
      b.last_sr = r.last_sr;
      if (r.last_sr_at) {
        auto delay = std::chrono::duration_cast<std::chrono::microseconds>(now - *r.last_sr_at);
        b.delay_since_last_sr = static_cast<uint32_t>(delay.count() * 65536 / 1'000'000);
      }
      blocks.push_back(b);
    }
  }
  bool first = true;
  for (auto& line : lines_) {
    if (!line->sending || !line->sent_any) continue;
    SenderReport sr;
    sr.ssrc = line->source.ssrc;
    // RFC 3550 6.4.1: the RTP time that corresponds to the NTP time, from the last frame's pair.
    sr.ntp_time = ntp_time(line->last_wall);
    sr.rtp_time = line->last_timestamp;
    sr.packet_count = static_cast<uint32_t>(line->packets_sent);
    sr.octet_count = static_cast<uint32_t>(line->octets_sent);
    if (first) sr.blocks = std::move(blocks);
    first = false;
    write_rtcp(compound, sr);
    write_rtcp(compound, SourceDescription{line->source.ssrc, cname_});
  }
  if (first) {
    if (blocks.empty()) return;
    write_rtcp(compound, ReceiverReport{rtcp_ssrc_, std::move(blocks)});
    write_rtcp(compound, SourceDescription{rtcp_ssrc_, cname_});
  }
  send_rtcp(std::move(compound));
}

void MediaTransport::handle_timeout(Instant now) {
  now_ = std::max(now_, now);
  if (!srtp_) return;
  if (!next_report_) next_report_ = now_ + kRtcpInterval;
  if (now_ >= *next_report_) {
    send_reports(now_);
    next_report_ = now_ + kRtcpInterval;
  }
  for (auto& line : lines_) {
    for (Receiver& r : line->receivers) {
      send_nacks(*line, r, now_);
      reassemble(*line, r, now_);
    }
  }
  pace(now_);
}

std::optional<Instant> MediaTransport::deadline() const {
  if (!srtp_) return std::nullopt;
  std::optional<Instant> next = next_report_ ? next_report_ : std::optional<Instant>(now_);
  auto earlier = [&](Instant t) {
    if (!next || t < *next) next = t;
  };
  if (!priority_queue_.empty() || !queue_.empty()) {
    uint64_t rate = std::max<uint64_t>(
        kMinPacingBps, static_cast<uint64_t>(static_cast<double>(target_bps_) * kPacingFactor));
    double deficit = budget_bytes_ > 0 ? 0 : -budget_bytes_ + 1;
    earlier(budget_at_ + std::chrono::duration_cast<Duration>(std::chrono::duration<double>(
                             deficit * 8 / static_cast<double>(rate))));
  }
  for (const auto& line : lines_) {
    for (const Receiver& r : line->receivers) {
      for (const auto& [s, m] : r.missing)
        if (m.tries < kMaxNackTries) earlier(m.last_sent + kNackRetryInterval);
      if (r.gap_since) earlier(*r.gap_since + kMaxReassemblyWait);
    }
  }
  return next;
}

std::optional<Bytes> MediaTransport::poll_datagram() {
  if (datagrams_.empty()) return std::nullopt;
  Bytes out = std::move(datagrams_.front());
  datagrams_.pop_front();
  return out;
}

std::optional<Event> MediaTransport::poll_event() {
  if (events_.empty()) return std::nullopt;
  Event out = std::move(events_.front());
  events_.pop_front();
  return out;
}

}  // namespace vornalith::rtc
