#include "rtc/detail/sctp_receiver.hpp"

#include <utility>

namespace vornalith::rtc::detail {

namespace {

// Gap blocks report offsets from the cumulative TSN in 16 bits (RFC 9260 3.3.4): a TSN further
// ahead could never be acknowledged selectively, so it is not taken.
constexpr uint64_t kMaxTsnAhead = 0xffff;
// Duplicate TSNs remembered for the next SACK.
constexpr size_t kMaxDuplicates = 32;
// DATA fragments are consecutive in TSN: they share this one assembly.
constexpr uint32_t kSerialAssembly = 0x10000;
constexpr size_t kSackFixedSize = 16;

}  // namespace

void SctpReceiver::start(uint32_t peer_initial_tsn, bool interleaved) {
  interleaved_ = interleaved;
  // Widened far from zero so that unwrapping below the first TSN never underflows.
  cum_ = (uint64_t{1} << 40) + static_cast<uint32_t>(peer_initial_tsn - 1);
}

SctpReceiver::DataResult SctpReceiver::handle_data(const ChunkView& chunk) {
  bool idata = chunk.type == static_cast<uint8_t>(ChunkType::kIData);
  if (idata != interleaved_) return DataResult::kMalformed;
  size_t header = idata ? kSctpIDataHeaderSize - 4 : kSctpDataHeaderSize - 4;
  const auto& v = chunk.value;
  // RFC 9260 6.2: a DATA chunk without user data is a fault of the peer.
  if (v.size() <= header) return DataResult::kMalformed;
  uint64_t tsn = unwrap32(cum_, get32(v.data()));
  if (tsn <= cum_ || held_.count(tsn) != 0) {
    if (duplicates_.size() < kMaxDuplicates) duplicates_.push_back(static_cast<uint32_t>(tsn));
    return DataResult::kDuplicate;
  }
  if (tsn - cum_ > kMaxTsnAhead) return DataResult::kDropped;
  size_t size = v.size() - header;
  // RFC 9260 6.2: with the window full, new data is dropped, except the next TSN in sequence,
  // which lets the window drain.
  if (tsn != cum_ + 1 && counted_bytes() + size > window_) return DataResult::kDropped;
  // Taking the next TSN whatever the window keeps the association going, but a peer that never
  // finishes what it begins would have it held without end.
  if (held_bytes_ + size > window_ + partial_allowance_ + max_message_) {
    return DataResult::kExhausted;
  }

  Fragment f;
  f.flags = chunk.flags;
  f.stream = get16(v.data() + 4);
  if (idata) {
    f.sequence = get32(v.data() + 8);
    uint32_t word = get32(v.data() + 12);
    if (f.flags & kFlagBegin) {
      f.ppid = word;
    } else {
      f.fsn = word;
    }
  } else {
    f.sequence = get16(v.data() + 6);
    f.ppid = get32(v.data() + 8);
  }
  std::span<const uint8_t> payload = v.subspan(header);
  constexpr uint8_t kWhole = kFlagBegin | kFlagEnd | kFlagUnordered;
  if ((f.flags & kWhole) == kWhole) {
    // An unordered message in one chunk waits for nothing.
    ReceivedMessage m{f.stream, f.ppid, {}, size > max_message_};
    if (!m.oversized) m.bytes.assign(payload.begin(), payload.end());
    messages_.push_back(std::move(m));
    f.delivered = true;
  }
  if (tsn == cum_ + 1) {
    // The next TSN in sequence, the usual case: its bytes go straight to their message, without
    // waiting in held_.
    cum_ = tsn;
    if (!f.delivered) {
      hold(static_cast<int64_t>(size));
      consume(tsn, f, payload);
    }
    advance();
    return DataResult::kNew;
  }
  if (!f.delivered) {
    f.bytes.assign(payload.begin(), payload.end());
    hold(static_cast<int64_t>(size));
  }
  held_.emplace(tsn, std::move(f));
  return DataResult::kNew;
}

void SctpReceiver::advance() {
  while (!held_.empty() && held_.begin()->first == cum_ + 1) {
    auto node = held_.extract(held_.begin());
    cum_ = node.key();
    consume(cum_, node.mapped(), node.mapped().bytes);
  }
}

void SctpReceiver::consume(uint64_t tsn, Fragment& f, std::span<const uint8_t> payload) {
  if (f.delivered) return;
  bool unordered = (f.flags & kFlagUnordered) != 0;
  AssemblyKey key = interleaved_ ? AssemblyKey{f.stream, unordered, f.sequence}
                                 : AssemblyKey{kSerialAssembly, false, 0};
  auto it = assemblies_.find(key);
  if (f.flags & kFlagBegin) {
    // A message begins where the previous one never ended: that one is lost.
    if (it != assemblies_.end()) drop_assembly(it);
    Assembly fresh;
    fresh.ppid = f.ppid;
    // Messages tend to be alike in size: room for one as large as the last spares growing the
    // buffer fragment by fragment. Only for as many messages begun at once as are allowed
    // beside the window, so the room taken stays bounded whatever the peer begins.
    if (!(f.flags & kFlagEnd) && assemblies_.size() < kSctpPartialMessagesAllowed)
      fresh.bytes.reserve(std::max(last_message_size_, payload.size()));
    it = assemblies_.emplace(key, std::move(fresh)).first;
  } else {
    bool follows = it != assemblies_.end() &&
                   (interleaved_ ? f.fsn == it->second.next_fsn : tsn == it->second.last_tsn + 1);
    if (!follows) {
      // The message's beginning is gone (abandoned by the sender, or cut by a reset).
      hold(-static_cast<int64_t>(payload.size()));
      if (it != assemblies_.end()) drop_assembly(it);
      return;
    }
  }
  Assembly& a = it->second;
  a.last_tsn = tsn;
  ++a.next_fsn;
  if (!a.oversized && a.bytes.size() + payload.size() > max_message_) {
    a.oversized = true;
    hold(-static_cast<int64_t>(a.bytes.size()));
    hold_partial(-static_cast<int64_t>(a.bytes.size()));
    a.bytes = Bytes();
  }
  if (a.oversized) {
    hold(-static_cast<int64_t>(payload.size()));
  } else {
    if (a.bytes.capacity() == 0 && !f.bytes.empty() && payload.data() == f.bytes.data()) {
      a.bytes = std::move(f.bytes);
    } else {
      a.bytes.insert(a.bytes.end(), payload.begin(), payload.end());
    }
    hold_partial(static_cast<int64_t>(payload.size()));
  }
  if (f.flags & kFlagEnd) {
    Assembly done = std::move(a);
    assemblies_.erase(it);
    hold_partial(-static_cast<int64_t>(done.bytes.size()));
    if (!done.oversized) {
      last_message_size_ = done.bytes.size();
      // A message much smaller than the room made for it does not keep that room.
      if (done.bytes.capacity() > 2 * done.bytes.size()) done.bytes.shrink_to_fit();
    }
    complete(f.stream, unordered, f.sequence, done);
  }
}

void SctpReceiver::drop_assembly(std::map<AssemblyKey, Assembly>::iterator at) {
  hold(-static_cast<int64_t>(at->second.bytes.size()));
  hold_partial(-static_cast<int64_t>(at->second.bytes.size()));
  assemblies_.erase(at);
}

void SctpReceiver::complete(uint16_t stream, bool unordered, uint32_t sequence,
                            Assembly& assembly) {
  ReceivedMessage m{stream, assembly.ppid, std::move(assembly.bytes), assembly.oversized};
  if (unordered) {
    hold(-static_cast<int64_t>(m.bytes.size()));
    messages_.push_back(std::move(m));
    return;
  }
  deliver_ordered(stream, sequence, std::move(m));
}

void SctpReceiver::deliver_ordered(uint16_t stream, uint32_t sequence, ReceivedMessage m) {
  InStream& in = streams_[stream];
  uint64_t s = interleaved_ ? unwrap32(in.next, sequence)
                            : unwrap16(in.next, static_cast<uint16_t>(sequence));
  if (s < in.next || in.waiting.count(s) != 0) {
    hold(-static_cast<int64_t>(m.bytes.size()));  // stale: skipped or already here
    return;
  }
  if (s == in.next && in.waiting.empty()) {
    // In order, the usual case: out at once.
    hold(-static_cast<int64_t>(m.bytes.size()));
    messages_.push_back(std::move(m));
    ++in.next;
    return;
  }
  in.waiting.emplace(s, std::move(m));
  drain(in);
}

void SctpReceiver::drain(InStream& in) {
  while (!in.waiting.empty() && in.waiting.begin()->first <= in.next) {
    auto node = in.waiting.extract(in.waiting.begin());
    hold(-static_cast<int64_t>(node.mapped().bytes.size()));
    if (node.key() == in.next) {
      messages_.push_back(std::move(node.mapped()));
      ++in.next;
    }
  }
}

bool SctpReceiver::handle_forward_tsn(const ChunkView& chunk) {
  bool interleaved = chunk.type == static_cast<uint8_t>(ChunkType::kIForwardTsn);
  if (interleaved != interleaved_) return false;
  const auto& v = chunk.value;
  size_t entry = interleaved ? 8 : 4;
  if (v.size() < 4 || (v.size() - 4) % entry != 0) return false;
  uint64_t new_cum = unwrap32(cum_, get32(v.data()));
  if (new_cum > cum_) {
    // RFC 3758 3.6: what arrived up to the new cumulative TSN is still delivered; a message with
    // a missing piece in that range was abandoned and its pieces go.
    auto drop_serial = [&] {
      auto it = assemblies_.find(AssemblyKey{kSerialAssembly, false, 0});
      if (it != assemblies_.end()) drop_assembly(it);
    };
    while (!held_.empty() && held_.begin()->first <= new_cum) {
      auto node = held_.extract(held_.begin());
      if (!interleaved_ && node.key() != cum_ + 1) drop_serial();
      cum_ = node.key();
      consume(cum_, node.mapped(), node.mapped().bytes);
    }
    if (!interleaved_ && cum_ != new_cum) drop_serial();
    cum_ = new_cum;
  }
  for (size_t at = 4; at < v.size(); at += entry) {
    uint16_t stream = get16(v.data() + at);
    bool unordered = false;
    uint64_t skipped = 0;
    InStream& in = streams_[stream];
    if (interleaved) {
      unordered = (v[at + 3] & 0x01) != 0;
      uint32_t mid = get32(v.data() + at + 4);
      auto it = assemblies_.find(AssemblyKey{stream, unordered, mid});
      if (it != assemblies_.end()) drop_assembly(it);
      if (unordered) continue;
      skipped = unwrap32(in.next, mid);
    } else {
      skipped = unwrap16(in.next, get16(v.data() + at + 2));
    }
    // Messages that waited behind the skipped ones are complete: out they go, in order.
    while (!in.waiting.empty() && in.waiting.begin()->first <= skipped) {
      auto node = in.waiting.extract(in.waiting.begin());
      hold(-static_cast<int64_t>(node.mapped().bytes.size()));
      messages_.push_back(std::move(node.mapped()));
    }
    if (skipped + 1 > in.next) in.next = skipped + 1;
    drain(in);
  }
  advance();
  return true;
}

void SctpReceiver::reset_streams(std::span<const uint16_t> streams) {
  auto reset = [&](uint16_t stream, InStream& in) {
    for (auto& [s, m] : in.waiting)
      hold(-static_cast<int64_t>(m.bytes.size()));
    in.waiting.clear();
    in.next = 0;
    if (!interleaved_) return;
    for (auto it = assemblies_.begin(); it != assemblies_.end();) {
      auto next = std::next(it);
      if (std::get<0>(it->first) == stream) drop_assembly(it);
      it = next;
    }
  };
  // RFC 6525 4.1: an empty list resets every stream.
  if (streams.empty()) {
    for (auto& [stream, in] : streams_)
      reset(stream, in);
    return;
  }
  for (uint16_t stream : streams)
    reset(stream, streams_[stream]);
}

void SctpReceiver::write_sack(Bytes& out, size_t max_size) {
  std::vector<std::pair<uint16_t, uint16_t>> gaps;
  size_t room = max_size > kSackFixedSize ? (max_size - kSackFixedSize) / 4 : 0;
  for (auto it = held_.begin(); it != held_.end() && gaps.size() < room;) {
    uint64_t start = it->first;
    uint64_t end = start;
    for (++it; it != held_.end() && it->first == end + 1; ++it)
      end = it->first;
    gaps.emplace_back(static_cast<uint16_t>(start - cum_), static_cast<uint16_t>(end - cum_));
  }
  size_t duplicates = std::min(duplicates_.size(), room - gaps.size());
  WireWriter w(out);
  size_t at = w.begin_chunk(ChunkType::kSack, 0);
  w.u32(static_cast<uint32_t>(cum_));
  w.u32(a_rwnd());
  w.u16(static_cast<uint16_t>(gaps.size()));
  w.u16(static_cast<uint16_t>(duplicates));
  for (auto [start, end] : gaps) {
    w.u16(start);
    w.u16(end);
  }
  for (size_t i = 0; i < duplicates; ++i)
    w.u32(duplicates_[i]);
  w.end(at);
  duplicates_.clear();
}

}  // namespace vornalith::rtc::detail
