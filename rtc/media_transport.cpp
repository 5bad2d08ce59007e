#include "rtc/media_transport.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "rtc/detail/random.hpp"
#include "rtc/rtcp.hpp"
#include "rtc/rtp_packet.hpp"
#include "rtc/rtp_packetizer.hpp"

namespace vornalith::rtc {

namespace {

// RFC 4588 4: an RTX payload starts with the original sequence number.
constexpr size_t kRtxHeaderSize = 2;
// Probe clusters are made of copies of at most this many of the latest packets.
constexpr uint16_t kProbeSourcePackets = 64;
// Seconds between the NTP epoch (1900) and the engine's clock origin are irrelevant to peers,
// which only relate the reports of one sender; the engine's clock is used as it is.
uint64_t ntp_time(Instant t) {
  auto ns = static_cast<uint64_t>(t.time_since_epoch().count());
  uint64_t seconds = ns / 1'000'000'000;
  uint64_t fraction = ((ns % 1'000'000'000) << 32) / 1'000'000'000;
  return seconds << 32 | fraction;
}

// Negotiated only on sending video lines, so `id` is 0 on every other.
void set_playout_delay(RtpHeaderExtensions& x, uint8_t id) {
  x.playout_delay_id = id;
  x.playout_delay_min = kPlayoutDelayMin;
  x.playout_delay_max = kPlayoutDelayMax;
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
  std::optional<Instant> gap_since;  // the arrival of the packet held up by a gap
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
  // When each cached packet was queued, and when it was last resent (Instant::min(): never).
  std::vector<Instant> cached_at = std::vector<Instant>(kResendCacheSize);
  std::vector<Instant> resent_at = std::vector<Instant>(kResendCacheSize, Instant::min());
  Duration max_age = Duration::max();  // older packets are not resent
  size_t queued_packets = 0;
  size_t queued_bytes = 0;
  std::deque<Instant> queued_at;  // enqueue times of this line's unsent packets, oldest first
  uint8_t last_fir_sequence = 0;
  bool fir_seen = false;
  uint8_t fir_sequence = 0;
  // Receiving state, one per remote media SSRC.
  std::vector<Receiver> receivers;

  size_t slot(uint16_t sequence) const { return sequence % cache.size(); }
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

struct MediaTransport::Probe {
  Instant at{};  // when it leaves: the cluster is sent at its own rate
  Line* line = nullptr;
  Bytes packet;
  int id = 0;
};

struct MediaTransport::Queued {
  Line* line = nullptr;
  Instant queued{};
  Bytes packet;         // unprotected
  bool counted = true;  // part of the line's queue snapshot
};

MediaTransport::MediaTransport(std::string cname, uint64_t start_bps)
    : cname_(std::move(cname)),
      rtcp_ssrc_(detail::random_u32_nonzero()),
      target_bps_(start_bps),
      bwe_(start_bps),
      reported_bps_(bwe_.estimate()) {}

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
  if (line->sending && line->media.extensions.transport_cc) bwe_on_ = true;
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
  set_playout_delay(x, line->media.extensions.playout_delay);
  for (size_t i = 0; i < payloads.size(); ++i) {
    bool marker = video && i + 1 == payloads.size();
    uint16_t sequence = line->sequence++;
    Bytes packet = write_rtp(marker, pt, sequence, timestamp, line->source.ssrc, x, payloads[i]);
    size_t slot = line->slot(sequence);
    line->cache[slot] = packet;
    line->cached_at[slot] = queued;
    line->resent_at[slot] = Instant::min();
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

std::optional<Bytes> MediaTransport::rtx_packet(Line& line, uint16_t sequence, Instant now) {
  size_t slot = line.slot(sequence);
  const Bytes& cached = line.cache[slot];
  auto original = parse_rtp(cached);
  if (!original || original->sequence != sequence) return std::nullopt;  // fell out of the cache
  if (now - line.cached_at[slot] > line.max_age) return std::nullopt;
  auto rtx_pt = line.rtx_pt();
  const PayloadParams* params = line.payload(original->payload_type);
  if (!rtx_pt || !params || !params->rtx_pt || line.source.rtx_ssrc == 0) return cached;
  // RFC 4588 4: the RTX packet carries the original sequence number, then the payload.
  Bytes payload{static_cast<uint8_t>(sequence >> 8), static_cast<uint8_t>(sequence)};
  payload.insert(payload.end(), original->payload.begin(), original->payload.end());
  RtpHeaderExtensions x;
  x.mid_id = line.media.extensions.mid;
  x.mid = line.media.mid;
  x.transport_cc_id = line.media.extensions.transport_cc;
  x.abs_send_time_id = line.media.extensions.abs_send_time;
  set_playout_delay(x, line.media.extensions.playout_delay);
  return write_rtp(original->marker, *params->rtx_pt, line.rtx_sequence++, original->timestamp,
                   line.source.rtx_ssrc, x, payload);
}

void MediaTransport::resend(Line& line, uint16_t sequence, Instant now) {
  // A packet is resent at most once per round trip: a receiver that asks again sooner cannot
  // have seen the last copy yet, and resending it anyway floods a congested path.
  Instant& last = line.resent_at[line.slot(sequence)];
  Duration guard = bwe_on_ ? bwe_.rtt() : kNackRetryInterval;
  if (last != Instant::min() && now - last < guard) return;
  auto packet = rtx_packet(line, sequence, now);
  if (!packet) return;
  last = now;
  ++packets_resent_;
  line.queued_packets++;
  line.queued_bytes += packet->size();
  line.queued_at.push_back(now);
  priority_queue_.push_back(Queued{&line, now, std::move(*packet)});
}

void MediaTransport::queue_probe(const ProbeCluster& cluster, Instant now) {
  // Probes are copies of recent video packets sent again through RTX: a receiver drops them as
  // duplicates, and they are as large as media. A line without RTX cannot probe (its copies
  // would be duplicates on the media stream itself).
  Line* line = nullptr;
  for (auto& l : lines_) {
    if (l->sending && l->sent_any && l->source.rtx_ssrc != 0 && l->rtx_pt()) {
      line = l.get();
      break;
    }
  }
  size_t count = 0;
  std::vector<uint16_t> recent;
  if (line) {
    for (uint16_t back = 1; back <= kProbeSourcePackets; ++back) {
      auto sequence = static_cast<uint16_t>(line->sequence - back);
      size_t slot = line->slot(sequence);
      auto cached = parse_rtp(line->cache[slot]);
      if (!cached || cached->sequence != sequence) break;
      if (now - line->cached_at[slot] > line->max_age) break;
      recent.push_back(sequence);
    }
  }
  size_t bytes = 0;
  Instant at = now;
  while (!recent.empty() && (bytes < cluster.bytes || count < kProbeMinPackets)) {
    auto packet = rtx_packet(*line, recent[count % recent.size()], now);
    if (!packet) break;
    size_t size = packet->size();
    probe_queue_.push_back(Probe{at, line, std::move(*packet), cluster.id});
    bytes += size;
    ++count;
    at += std::chrono::duration_cast<Duration>(std::chrono::duration<double>(
        static_cast<double>(size) * 8 / static_cast<double>(cluster.bps)));
  }
  bwe_.probe_queued(cluster.id, count);
}

uint64_t MediaTransport::pacing_bps() const {
  uint64_t target = bwe_on_ ? bwe_.estimate() : target_bps_;
  bool path_limited = bwe_on_ && (desired_bps_ == 0 || target < desired_bps_);
  auto estimate = static_cast<double>(target);
  double rate = estimate * (path_limited ? kPacingFactor : kOpenPacingFactor);
  // A backlog (the estimate fell under what was queued, a keyframe) is not left to age behind
  // that rate, but goes no faster than a path that is not the limit would take it.
  size_t queued = 0;
  for (const auto& line : lines_)
    queued += line->queued_bytes;
  double drain = static_cast<double>(queued) * 8 /
                 std::chrono::duration<double>(kMaxPacerBacklog).count();
  rate = std::max(rate, std::min(drain, estimate * kOpenPacingFactor));
  return std::max<uint64_t>(kMinPacingBps, static_cast<uint64_t>(rate));
}

void MediaTransport::send(Line& line, Bytes packet, Instant now, int probe) {
  // Stamped as the packet leaves, so feedback reports the order of the wire.
  std::optional<uint64_t> sequence;
  if (auto at = extension_offset(packet, line.media.extensions.transport_cc, 2)) {
    sequence = transport_sequence_++;
    packet[*at] = static_cast<uint8_t>(*sequence >> 8);
    packet[*at + 1] = static_cast<uint8_t>(*sequence);
  }
  if (auto at = extension_offset(packet, line.media.extensions.abs_send_time, 3)) {
    uint32_t t = abs_send_time(now);
    packet[*at] = static_cast<uint8_t>(t >> 16);
    packet[*at + 1] = static_cast<uint8_t>(t >> 8);
    packet[*at + 2] = static_cast<uint8_t>(t);
  }
  if (probe < 0) {
    line.packets_sent++;
    line.octets_sent += packet.size() - kRtpHeaderSize;
  }
  if (!srtp_->protect_rtp(packet)) return;
  if (sequence) bwe_.on_sent(*sequence, now, packet.size(), probe);
  datagrams_.push_back(std::move(packet));
}

void MediaTransport::pace(Instant now) {
  if (!srtp_) return;
  if (bwe_on_) {
    if (auto cluster = bwe_.poll_probe(now)) queue_probe(*cluster, now);
    while (!probe_queue_.empty() && probe_queue_.front().at <= now) {
      Probe p = std::move(probe_queue_.front());
      probe_queue_.pop_front();
      send(*p.line, std::move(p.packet), now, p.id);
    }
  }
  double rate = static_cast<double>(pacing_bps());
  double elapsed = std::chrono::duration<double>(now - budget_at_).count();
  if (elapsed > 0) {
    budget_bytes_ = std::min<double>(budget_bytes_ + elapsed * rate / 8, kPacerBurstBytes);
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
    budget_bytes_ -= static_cast<double>(q.packet.size());
    send(line, std::move(q.packet), now, -1);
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

void MediaTransport::set_resend_cache(std::string_view mid, size_t packets, Duration max_age) {
  Line* line = find(mid);
  if (!line || !line->sending) return;
  packets = std::clamp<size_t>(packets, 1, kMaxResendCacheSize);
  // What the old cache holds moves to its slot in the new one, so a resize loses only what no
  // longer fits.
  std::vector<Bytes> cache(packets);
  std::vector<Instant> cached_at(packets);
  std::vector<Instant> resent_at(packets, Instant::min());
  for (size_t i = 0; i < line->cache.size(); ++i) {
    auto packet = parse_rtp(line->cache[i]);
    if (!packet) continue;
    size_t slot = packet->sequence % packets;
    if (!cache[slot].empty() && cached_at[slot] > line->cached_at[i]) continue;
    cache[slot] = std::move(line->cache[i]);
    cached_at[slot] = line->cached_at[i];
    resent_at[slot] = line->resent_at[i];
  }
  line->cache = std::move(cache);
  line->cached_at = std::move(cached_at);
  line->resent_at = std::move(resent_at);
  line->max_age = max_age;
}

void MediaTransport::set_desired_bitrate(uint64_t bps) {
  desired_bps_ = bps;
  if (bps > 0) target_bps_ = bps;
  bwe_.set_desired(bps);
  report_estimate(now_);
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
  record_arrival(*line, *parsed, now_);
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
    // Progress stops at a missing packet; once the packet held up behind it has waited
    // kMaxReassemblyWait since it arrived, what is missing is given up and the next frame is
    // reported with `discontinuity`. Counting from the held packet's arrival (not from when
    // this hole came first) lets a receiver that fell behind over many holes catch up at once.
    auto first = r.buffer.begin();
    bool waited_out = now - first->second.arrival >= kMaxReassemblyWait;
    if (first->first != r.next) {
      if (!waited_out) {
        r.gap_since = first->second.arrival;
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
        r.gap_since = first->second.arrival;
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
    } else if (auto* feedback = std::get_if<TransportFeedback>(&p)) {
      handle_feedback(now, *feedback);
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
  if (next_feedback_ && now_ >= *next_feedback_) send_feedback();
  pace(now_);
}

std::optional<Instant> MediaTransport::deadline() const {
  if (!srtp_) return std::nullopt;
  std::optional<Instant> next = next_report_ ? next_report_ : std::optional<Instant>(now_);
  auto earlier = [&](Instant t) {
    if (!next || t < *next) next = t;
  };
  if (next_feedback_) earlier(*next_feedback_);
  if (!probe_queue_.empty()) earlier(probe_queue_.front().at);
  if (bwe_on_) {
    if (auto probe = bwe_.next_probe()) earlier(*probe);
  }
  if (!priority_queue_.empty() || !queue_.empty()) {
    auto rate = pacing_bps();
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

void MediaTransport::record_arrival(const Line& line, const RtpPacket& packet, Instant now) {
  auto element = packet.extension(line.media.extensions.transport_cc);
  if (!line.media.extensions.transport_cc || !element || element->size() != 2) return;
  auto sequence = static_cast<uint16_t>((*element)[0] << 8 | (*element)[1]);
  uint64_t ext;
  if (!highest_arrival_) {
    ext = uint64_t{1} << 32 | sequence;  // room below for packets that arrive late
    next_unreported_ = ext;
    highest_arrival_ = ext;
  } else {
    ext = unwrap16(*highest_arrival_, sequence);
  }
  // A packet that arrives after feedback called it lost stays lost to the sender.
  if (ext < next_unreported_) return;
  highest_arrival_ = std::max(*highest_arrival_, ext);
  arrivals_.emplace(ext, now);
  feedback_media_ssrc_ = packet.ssrc;
  while (arrivals_.size() > kMaxFeedbackBacklog)
    arrivals_.erase(arrivals_.begin());
  if (!next_feedback_) next_feedback_ = now + kTransportFeedbackInterval;
}

void MediaTransport::send_feedback() {
  next_feedback_.reset();
  if (arrivals_.empty()) return;
  // A long silence (or a jump in the numbers) is not described packet by packet.
  next_unreported_ = std::max(next_unreported_, arrivals_.begin()->first);
  if (*highest_arrival_ - next_unreported_ >= kMaxFeedbackBacklog)
    next_unreported_ = arrivals_.begin()->first;
  uint32_t sender = rtcp_ssrc_;
  for (auto& line : lines_)
    if (line->sending) sender = line->source.ssrc;
  auto unit = [](Duration d) { return d / kFeedbackDeltaUnit; };
  while (next_unreported_ <= *highest_arrival_) {
    TransportFeedback fb;
    fb.sender_ssrc = sender;
    fb.media_ssrc = feedback_media_ssrc_;
    fb.base_sequence = static_cast<uint16_t>(next_unreported_);
    fb.feedback_count = feedback_count_++;
    // The reference time is the first arrival's, rounded down to its unit; every delta counts
    // whole ticks from it, so rounding never adds up.
    auto first = arrivals_.lower_bound(next_unreported_);
    Duration origin = first->second.time_since_epoch();
    int64_t reference = origin / kFeedbackReferenceUnit;
    fb.reference_time = static_cast<uint32_t>(reference) & 0xFFFFFF;
    Duration base = reference * kFeedbackReferenceUnit;
    int64_t previous = 0;
    uint64_t s = next_unreported_;
    for (; s <= *highest_arrival_ && fb.deltas.size() < kMaxFeedbackPacketStatuses; ++s) {
      auto it = arrivals_.find(s);
      if (it == arrivals_.end()) {
        fb.deltas.emplace_back();
        continue;
      }
      int64_t tick = unit(it->second.time_since_epoch() - base);
      int64_t delta = tick - previous;
      if (delta < INT16_MIN || delta > INT16_MAX) break;  // the next feedback packet takes it
      fb.deltas.emplace_back(static_cast<int16_t>(delta));
      previous = tick;
    }
    // Lost packets at the end wait: they may still come.
    while (!fb.deltas.empty() && !fb.deltas.back()) {
      fb.deltas.pop_back();
      --s;
    }
    arrivals_.erase(arrivals_.begin(), arrivals_.lower_bound(s));
    next_unreported_ = s;
    Bytes compound;
    write_rtcp(compound, ReceiverReport{sender, {}});
    write_rtcp(compound, fb);
    send_rtcp(std::move(compound));
  }
}

void MediaTransport::handle_feedback(Instant now, const TransportFeedback& feedback) {
  if (!bwe_on_ || transport_sequence_ == 0) return;
  uint64_t base = unwrap16(transport_sequence_ - 1, feedback.base_sequence);
  // The reference time is 24 bits wide; unwrapped against the previous one.
  int64_t reference = feedback.reference_time;
  if (feedback_reference_) {
    constexpr int64_t kWrap = int64_t{1} << 24;
    reference += (*feedback_reference_ / kWrap) * kWrap;
    if (reference - *feedback_reference_ > kWrap / 2) reference -= kWrap;
    if (*feedback_reference_ - reference > kWrap / 2) reference += kWrap;
  }
  feedback_reference_ = reference;
  std::vector<PacketReport> reports;
  reports.reserve(feedback.deltas.size());
  Duration arrival = reference * kFeedbackReferenceUnit;
  for (size_t i = 0; i < feedback.deltas.size(); ++i) {
    PacketReport r{base + i, std::nullopt};
    if (feedback.deltas[i]) {
      arrival += *feedback.deltas[i] * kFeedbackDeltaUnit;
      r.arrival = arrival;
    }
    reports.push_back(r);
  }
  bwe_.on_feedback(now, reports);
  report_estimate(now);
}

void MediaTransport::report_estimate(Instant now) {
  if (!bwe_on_) return;
  uint64_t bps = bwe_.estimate();
  if (reported_bps_) {
    double change = std::fabs(static_cast<double>(bps) - static_cast<double>(*reported_bps_));
    if (change < kEstimateReportChange * static_cast<double>(*reported_bps_)) return;
    if (now - reported_at_ < kEstimateReportInterval) return;
  }
  reported_bps_ = bps;
  reported_at_ = now;
  events_.push_back(Event{EgressBitrate{bps}});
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
