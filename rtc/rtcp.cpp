#include "rtc/rtcp.hpp"

#include <algorithm>

#include "rtc/detail/bytes.hpp"

namespace vornalith::rtc {

namespace {

using detail::be16;
using detail::be32;
using detail::put16;
using detail::put32;

constexpr uint8_t kVersion = 2;
constexpr uint8_t kSr = 200;
constexpr uint8_t kRr = 201;
constexpr uint8_t kSdes = 202;
constexpr uint8_t kRtpfb = 205;  // RFC 4585 6.1: transport-layer feedback
constexpr uint8_t kPsfb = 206;   // payload-specific feedback
constexpr uint8_t kFmtNack = 1;
constexpr uint8_t kFmtPli = 1;
constexpr uint8_t kFmtFir = 4;
constexpr uint8_t kFmtTransportFeedback = 15;
// Packet status symbols and chunk kinds of transport-wide feedback.
constexpr uint8_t kNotReceived = 0;
constexpr uint8_t kSmallDelta = 1;
constexpr uint8_t kLargeDelta = 2;
constexpr uint16_t kMaxRunLength = 0x1FFF;
constexpr uint8_t kSdesCname = 1;
constexpr size_t kReportBlockSize = 24;
constexpr size_t kMaxReportBlocks = 31;
// A NACK lists at most this many sequence numbers per packet the engine writes.
constexpr size_t kMaxNackItems = 64;

ReportBlock read_block(const uint8_t* p) {
  ReportBlock b;
  b.ssrc = be32(p);
  b.fraction_lost = p[4];
  b.cumulative_lost = be32(p + 4) & 0xFFFFFF;
  b.highest_sequence = be32(p + 8);
  b.jitter = be32(p + 12);
  b.last_sr = be32(p + 16);
  b.delay_since_last_sr = be32(p + 20);
  return b;
}

void write_block(Bytes& out, const ReportBlock& b) {
  put32(out, b.ssrc);
  put32(out, uint32_t{b.fraction_lost} << 24 | (b.cumulative_lost & 0xFFFFFF));
  put32(out, b.highest_sequence);
  put32(out, b.jitter);
  put32(out, b.last_sr);
  put32(out, b.delay_since_last_sr);
}

// The common header: V=2, padding none, count or format, type, length in words minus one.
size_t begin(Bytes& out, uint8_t count, uint8_t type) {
  size_t at = out.size();
  out.push_back(static_cast<uint8_t>(kVersion << 6 | (count & 0x1F)));
  out.push_back(type);
  put16(out, 0);
  return at;
}

void end(Bytes& out, size_t at) {
  while ((out.size() - at) % 4)
    out.push_back(0);
  auto words = static_cast<uint16_t>((out.size() - at) / 4 - 1);
  out[at + 2] = static_cast<uint8_t>(words >> 8);
  out[at + 3] = static_cast<uint8_t>(words);
}

uint8_t symbol_of(const std::optional<int16_t>& delta) {
  if (!delta) return kNotReceived;
  return *delta >= 0 && *delta <= 0xFF ? kSmallDelta : kLargeDelta;
}

std::optional<TransportFeedback> read_transport_feedback(uint32_t sender, uint32_t media,
                                                         std::span<const uint8_t> fci) {
  if (fci.size() < 8) return std::nullopt;
  TransportFeedback fb;
  fb.sender_ssrc = sender;
  fb.media_ssrc = media;
  fb.base_sequence = be16(&fci[0]);
  size_t count = be16(&fci[2]);
  fb.reference_time = be32(&fci[4]) >> 8;
  fb.feedback_count = fci[7];
  std::vector<uint8_t> symbols;
  symbols.reserve(count);
  size_t at = 8;
  while (symbols.size() < count) {
    if (at + 2 > fci.size()) return std::nullopt;
    uint16_t chunk = be16(&fci[at]);
    at += 2;
    if (!(chunk & 0x8000)) {
      // Run length: a symbol repeated.
      auto symbol = static_cast<uint8_t>(chunk >> 13 & 3);
      size_t run = chunk & kMaxRunLength;
      if (symbol == 3) return std::nullopt;
      run = std::min(run, count - symbols.size());
      symbols.insert(symbols.end(), run, symbol);
    } else if (!(chunk & 0x4000)) {
      // Status vector of fourteen one-bit symbols.
      for (int i = 13; i >= 0 && symbols.size() < count; --i)
        symbols.push_back(static_cast<uint8_t>(chunk >> i & 1));
    } else {
      // Status vector of seven two-bit symbols.
      for (int i = 6; i >= 0 && symbols.size() < count; --i) {
        auto symbol = static_cast<uint8_t>(chunk >> (2 * i) & 3);
        if (symbol == 3) return std::nullopt;
        symbols.push_back(symbol);
      }
    }
  }
  fb.deltas.reserve(count);
  for (uint8_t symbol : symbols) {
    if (symbol == kNotReceived) {
      fb.deltas.emplace_back();
    } else if (symbol == kSmallDelta) {
      if (at + 1 > fci.size()) return std::nullopt;
      fb.deltas.emplace_back(fci[at]);
      at += 1;
    } else {
      if (at + 2 > fci.size()) return std::nullopt;
      fb.deltas.emplace_back(static_cast<int16_t>(be16(&fci[at])));
      at += 2;
    }
  }
  return fb;
}

void write_transport_feedback(Bytes& out, const TransportFeedback& fb) {
  size_t count = std::min(fb.deltas.size(), kMaxFeedbackStatuses);
  put16(out, fb.base_sequence);
  put16(out, static_cast<uint16_t>(count));
  put32(out, (fb.reference_time & 0xFFFFFF) << 8 | fb.feedback_count);
  // Chunks: a run where at least seven symbols repeat, else a vector of fourteen one-bit
  // symbols where they fit, else seven two-bit ones.
  for (size_t i = 0; i < count;) {
    uint8_t symbol = symbol_of(fb.deltas[i]);
    size_t run = 1;
    while (i + run < count && run < kMaxRunLength && symbol_of(fb.deltas[i + run]) == symbol)
      ++run;
    if (run >= 7) {
      put16(out, static_cast<uint16_t>(symbol << 13 | run));
      i += run;
      continue;
    }
    size_t n = std::min<size_t>(14, count - i);
    bool one_bit = true;
    for (size_t k = 0; k < n; ++k)
      one_bit = one_bit && symbol_of(fb.deltas[i + k]) != kLargeDelta;
    uint16_t chunk = 0x8000;
    if (one_bit) {
      for (size_t k = 0; k < n; ++k)
        chunk = static_cast<uint16_t>(chunk | symbol_of(fb.deltas[i + k]) << (13 - k));
      i += n;
    } else {
      chunk |= 0x4000;
      n = std::min<size_t>(7, count - i);
      for (size_t k = 0; k < n; ++k)
        chunk = static_cast<uint16_t>(chunk | symbol_of(fb.deltas[i + k]) << (2 * (6 - k)));
      i += n;
    }
    put16(out, chunk);
  }
  for (size_t i = 0; i < count; ++i) {
    const auto& delta = fb.deltas[i];
    if (!delta) continue;
    if (symbol_of(delta) == kSmallDelta) {
      out.push_back(static_cast<uint8_t>(*delta));
    } else {
      put16(out, static_cast<uint16_t>(*delta));
    }
  }
}

}  // namespace

std::optional<std::vector<RtcpPacket>> parse_rtcp(std::span<const uint8_t> bytes) {
  std::vector<RtcpPacket> out;
  size_t at = 0;
  if (bytes.size() < 4) return std::nullopt;
  while (at < bytes.size()) {
    if (bytes.size() - at < 4 || bytes[at] >> 6 != kVersion) return std::nullopt;
    uint8_t count = bytes[at] & 0x1F;
    bool padding = bytes[at] & 0x20;
    uint8_t type = bytes[at + 1];
    size_t length = (size_t{be16(&bytes[at + 2])} + 1) * 4;
    if (length > bytes.size() - at) return std::nullopt;
    std::span<const uint8_t> p = bytes.subspan(at, length);
    at += length;
    if (padding) {
      // RFC 3550 6.4.1: the last octet counts the padding, itself included.
      size_t pad = p.back();
      if (pad == 0 || pad > p.size() - 4) return std::nullopt;
      p = p.first(p.size() - pad);
    }
    std::span<const uint8_t> body = p.subspan(4);
    if (type == kSr || type == kRr) {
      size_t head = type == kSr ? 24 : 4;
      if (body.size() < head + count * kReportBlockSize) return std::nullopt;
      std::vector<ReportBlock> blocks;
      for (size_t i = 0; i < count; ++i)
        blocks.push_back(read_block(&body[head + i * kReportBlockSize]));
      if (type == kSr) {
        SenderReport sr;
        sr.ssrc = be32(&body[0]);
        sr.ntp_time = uint64_t{be32(&body[4])} << 32 | be32(&body[8]);
        sr.rtp_time = be32(&body[12]);
        sr.packet_count = be32(&body[16]);
        sr.octet_count = be32(&body[20]);
        sr.blocks = std::move(blocks);
        out.push_back(std::move(sr));
      } else {
        out.push_back(ReceiverReport{be32(&body[0]), std::move(blocks)});
      }
    } else if (type == kSdes) {
      // Chunks of an SSRC and items, each chunk ended by a zero item and padded to 32 bits.
      size_t i = 0;
      for (size_t chunk = 0; chunk < count; ++chunk) {
        if (i + 4 > body.size()) return std::nullopt;
        SourceDescription sdes{be32(&body[i]), {}};
        i += 4;
        for (;;) {
          if (i >= body.size()) return std::nullopt;
          uint8_t item = body[i];
          if (item == 0) break;
          if (i + 2 > body.size() || i + 2 + body[i + 1] > body.size()) return std::nullopt;
          if (item == kSdesCname) {
            sdes.cname.assign(reinterpret_cast<const char*>(&body[i + 2]), body[i + 1]);
          }
          i += 2 + body[i + 1];
        }
        i = (i + 4) & ~size_t{3};
        out.push_back(std::move(sdes));
      }
    } else if (type == kRtpfb || type == kPsfb) {
      if (body.size() < 8) return std::nullopt;
      uint32_t sender = be32(&body[0]);
      uint32_t media = be32(&body[4]);
      std::span<const uint8_t> fci = body.subspan(8);
      if (type == kRtpfb && count == kFmtNack) {
        Nack nack{sender, media, {}};
        for (size_t i = 0; i + 4 <= fci.size(); i += 4) {
          uint16_t pid = be16(&fci[i]);
          uint16_t blp = be16(&fci[i + 2]);
          nack.sequences.push_back(pid);
          for (int bit = 0; bit < 16; ++bit) {
            if (blp & (1u << bit)) nack.sequences.push_back(static_cast<uint16_t>(pid + bit + 1));
          }
        }
        out.push_back(std::move(nack));
      } else if (type == kRtpfb && count == kFmtTransportFeedback) {
        auto fb = read_transport_feedback(sender, media, fci);
        if (!fb) return std::nullopt;
        out.push_back(std::move(*fb));
      } else if (type == kPsfb && count == kFmtPli) {
        out.push_back(Pli{sender, media});
      } else if (type == kPsfb && count == kFmtFir) {
        for (size_t i = 0; i + 8 <= fci.size(); i += 8)
          out.push_back(Fir{sender, be32(&fci[i]), fci[i + 4]});
      }
    }
    // Other types (BYE, APP, XR, other feedback) are skipped.
  }
  return out;
}

void write_rtcp(Bytes& out, const RtcpPacket& packet) {
  if (auto* sr = std::get_if<SenderReport>(&packet)) {
    size_t n = std::min(sr->blocks.size(), kMaxReportBlocks);
    size_t at = begin(out, static_cast<uint8_t>(n), kSr);
    put32(out, sr->ssrc);
    put32(out, static_cast<uint32_t>(sr->ntp_time >> 32));
    put32(out, static_cast<uint32_t>(sr->ntp_time));
    put32(out, sr->rtp_time);
    put32(out, sr->packet_count);
    put32(out, sr->octet_count);
    for (size_t i = 0; i < n; ++i)
      write_block(out, sr->blocks[i]);
    end(out, at);
  } else if (auto* rr = std::get_if<ReceiverReport>(&packet)) {
    size_t n = std::min(rr->blocks.size(), kMaxReportBlocks);
    size_t at = begin(out, static_cast<uint8_t>(n), kRr);
    put32(out, rr->ssrc);
    for (size_t i = 0; i < n; ++i)
      write_block(out, rr->blocks[i]);
    end(out, at);
  } else if (auto* sdes = std::get_if<SourceDescription>(&packet)) {
    size_t at = begin(out, 1, kSdes);
    put32(out, sdes->ssrc);
    size_t length = std::min<size_t>(sdes->cname.size(), 255);
    out.push_back(kSdesCname);
    out.push_back(static_cast<uint8_t>(length));
    out.insert(out.end(), sdes->cname.begin(),
               sdes->cname.begin() + static_cast<std::ptrdiff_t>(length));
    out.push_back(0);  // end of items; end() pads to 32 bits with more zeros
    end(out, at);
  } else if (auto* nack = std::get_if<Nack>(&packet)) {
    size_t at = begin(out, kFmtNack, kRtpfb);
    put32(out, nack->sender_ssrc);
    put32(out, nack->media_ssrc);
    size_t items = 0;
    for (size_t i = 0; i < nack->sequences.size() && items < kMaxNackItems; ++items) {
      uint16_t pid = nack->sequences[i++];
      uint16_t blp = 0;
      while (i < nack->sequences.size()) {
        auto distance = static_cast<uint16_t>(nack->sequences[i] - pid);
        if (distance == 0 || distance > 16) break;
        blp = static_cast<uint16_t>(blp | 1u << (distance - 1));
        ++i;
      }
      put16(out, pid);
      put16(out, blp);
    }
    end(out, at);
  } else if (auto* pli = std::get_if<Pli>(&packet)) {
    size_t at = begin(out, kFmtPli, kPsfb);
    put32(out, pli->sender_ssrc);
    put32(out, pli->media_ssrc);
    end(out, at);
  } else if (auto* fir = std::get_if<Fir>(&packet)) {
    size_t at = begin(out, kFmtFir, kPsfb);
    put32(out, fir->sender_ssrc);
    put32(out, 0);  // RFC 5104 4.3.1.2: the media source field is unused
    put32(out, fir->media_ssrc);
    out.push_back(fir->sequence);
    out.push_back(0);
    out.push_back(0);
    out.push_back(0);
    end(out, at);
  } else if (auto* fb = std::get_if<TransportFeedback>(&packet)) {
    size_t at = begin(out, kFmtTransportFeedback, kRtpfb);
    put32(out, fb->sender_ssrc);
    put32(out, fb->media_ssrc);
    write_transport_feedback(out, *fb);
    // Padded as RFC 3550 6.4.1 says: the padding bit, zeros, and the count in the last octet.
    size_t pad = (4 - (out.size() - at) % 4) % 4;
    if (pad > 0) {
      out[at] |= 0x20;
      out.insert(out.end(), pad - 1, 0);
      out.push_back(static_cast<uint8_t>(pad));
    }
    end(out, at);
  }
}

}  // namespace vornalith::rtc
