#include "rtc/rtp_packet.hpp"

#include "rtc/detail/bytes.hpp"

namespace vornalith::rtc {

namespace {

using detail::be16;
using detail::be32;
using detail::put16;
using detail::put32;

constexpr uint8_t kRtpVersion = 2;
constexpr uint16_t kOneByteProfile = 0xBEDE;  // RFC 8285 4.2
constexpr uint16_t kTwoByteProfileMask = 0xFFF0;
constexpr uint16_t kTwoByteProfile = 0x1000;  // RFC 8285 4.3
constexpr uint8_t kOneByteReservedId = 15;

// Walks the elements of an extension block; `visit(id, data)` returns true to stop.
template <typename F>
void walk(uint16_t profile, std::span<const uint8_t> block, F visit) {
  size_t i = 0;
  bool one_byte = profile == kOneByteProfile;
  while (i < block.size()) {
    if (block[i] == 0) {  // padding between elements
      ++i;
      continue;
    }
    uint8_t id = 0;
    size_t length = 0;
    if (one_byte) {
      id = block[i] >> 4;
      length = (block[i] & 0x0F) + 1u;
      if (id == kOneByteReservedId) return;  // RFC 8285 4.2: stop processing
      i += 1;
    } else {
      if (i + 2 > block.size()) return;
      id = block[i];
      length = block[i + 1];
      i += 2;
    }
    if (i + length > block.size()) return;
    if (visit(id, block.subspan(i, length))) return;
    i += length;
  }
}

}  // namespace

std::optional<std::span<const uint8_t>> RtpPacket::extension(uint8_t id) const {
  if (id == 0 || extension_profile == 0) return std::nullopt;
  std::optional<std::span<const uint8_t>> found;
  walk(extension_profile, extensions, [&](uint8_t element, std::span<const uint8_t> data) {
    if (element != id) return false;
    found = data;
    return true;
  });
  return found;
}

std::optional<RtpPacket> parse_rtp(std::span<const uint8_t> bytes) {
  if (bytes.size() < kRtpHeaderSize || bytes[0] >> 6 != kRtpVersion) return std::nullopt;
  RtpPacket p;
  bool padding = bytes[0] & 0x20;
  bool extension = bytes[0] & 0x10;
  size_t csrcs = bytes[0] & 0x0F;
  p.marker = bytes[1] & 0x80;
  p.payload_type = bytes[1] & 0x7F;
  p.sequence = be16(&bytes[2]);
  p.timestamp = be32(&bytes[4]);
  p.ssrc = be32(&bytes[8]);
  size_t at = kRtpHeaderSize + 4 * csrcs;
  if (at > bytes.size()) return std::nullopt;
  if (extension) {
    if (at + 4 > bytes.size()) return std::nullopt;
    uint16_t profile = be16(&bytes[at]);
    size_t length = size_t{be16(&bytes[at + 2])} * 4;
    at += 4;
    if (at + length > bytes.size()) return std::nullopt;
    if (profile == kOneByteProfile || (profile & kTwoByteProfileMask) == kTwoByteProfile) {
      p.extension_profile = profile;
      p.extensions = bytes.subspan(at, length);
    }
    at += length;
  }
  size_t end = bytes.size();
  if (padding) {
    // RFC 3550 5.1: the last octet counts the padding, itself included.
    size_t count = bytes.back();
    if (count == 0 || at + count > end) return std::nullopt;
    end -= count;
  }
  p.payload = bytes.subspan(at, end - at);
  return p;
}

Bytes write_rtp(bool marker, uint8_t payload_type, uint16_t sequence, uint32_t timestamp,
                uint32_t ssrc, const RtpHeaderExtensions& x, std::span<const uint8_t> payload) {
  Bytes ext;
  auto element = [&](uint8_t id, std::span<const uint8_t> data) {
    if (id == 0 || id >= kOneByteReservedId || data.empty() || data.size() > 16) return;
    ext.push_back(static_cast<uint8_t>(id << 4 | (data.size() - 1)));
    ext.insert(ext.end(), data.begin(), data.end());
  };
  element(x.mid_id, std::span(reinterpret_cast<const uint8_t*>(x.mid.data()), x.mid.size()));
  const uint8_t tcc[2] = {static_cast<uint8_t>(x.transport_sequence >> 8),
                          static_cast<uint8_t>(x.transport_sequence)};
  element(x.transport_cc_id, tcc);
  const uint8_t ast[3] = {static_cast<uint8_t>(x.abs_send_time >> 16),
                          static_cast<uint8_t>(x.abs_send_time >> 8),
                          static_cast<uint8_t>(x.abs_send_time)};
  element(x.abs_send_time_id, ast);
  const uint8_t playout[3] = {
      static_cast<uint8_t>(x.playout_delay_min >> 4),
      static_cast<uint8_t>((x.playout_delay_min & 0xF) << 4 | (x.playout_delay_max >> 8 & 0xF)),
      static_cast<uint8_t>(x.playout_delay_max)};
  element(x.playout_delay_id, playout);
  while (ext.size() % 4)
    ext.push_back(0);

  Bytes out;
  out.reserve(kRtpHeaderSize + (ext.empty() ? 0 : 4 + ext.size()) + payload.size());
  out.push_back(static_cast<uint8_t>(kRtpVersion << 6 | (ext.empty() ? 0 : 0x10)));
  out.push_back(static_cast<uint8_t>((marker ? 0x80 : 0) | (payload_type & 0x7F)));
  auto put16 = [&](uint16_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
  };
  auto put32 = [&](uint32_t v) {
    put16(static_cast<uint16_t>(v >> 16));
    put16(static_cast<uint16_t>(v));
  };
  put16(sequence);
  put32(timestamp);
  put32(ssrc);
  if (!ext.empty()) {
    put16(kOneByteProfile);
    put16(static_cast<uint16_t>(ext.size() / 4));
    out.insert(out.end(), ext.begin(), ext.end());
  }
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::optional<size_t> extension_offset(std::span<const uint8_t> packet, uint8_t id, size_t size) {
  auto parsed = parse_rtp(packet);
  if (!parsed) return std::nullopt;
  auto element = parsed->extension(id);
  if (!element || element->size() != size) return std::nullopt;
  return static_cast<size_t>(element->data() - packet.data());
}

}  // namespace vornalith::rtc
