#include "rtc/rtp_packetizer.hpp"

#include "rtc/detail/nal_fragments.hpp"

namespace vornalith::rtc {

namespace {

// RFC 7798 1.1.4: a two-byte NAL unit header, the type in bits 1-6 of the first byte.
constexpr size_t kH265HeaderSize = 2;
constexpr uint8_t kH265Aggregation = 48;    // RFC 7798 4.4.2
constexpr uint8_t kH265Fragmentation = 49;  // RFC 7798 4.4.3
constexpr uint8_t kH265Paci = 50;
constexpr uint8_t kH265FuStart = 0x80;
constexpr uint8_t kH265FuEnd = 0x40;
// IRAP pictures (BLA, IDR, CRA) start a decodable sequence.
constexpr uint8_t kH265FirstIrap = 16;
constexpr uint8_t kH265LastIrap = 21;
constexpr uint8_t kH265StartCode[] = {0, 0, 0, 1};

uint8_t h265_type(uint8_t first) {
  return (first >> 1) & 0x3F;
}

}  // namespace

std::vector<Bytes> packetize_h265(std::span<const uint8_t> frame, size_t max_payload) {
  if (max_payload < kMinRtpPayload) return {};
  std::vector<Bytes> out;
  std::vector<std::span<const uint8_t>> group;
  size_t group_size = kH265HeaderSize;
  auto flush = [&] {
    if (group.size() == 1) {
      out.emplace_back(group[0].begin(), group[0].end());
    } else if (group.size() > 1) {
      // The aggregation packet's header: F and the lowest layer id and temporal id of its units.
      uint8_t layer_id = 0x3F, tid = 7;
      uint8_t f = 0;
      for (auto unit : group) {
        f |= unit[0] & 0x80;
        uint8_t l = static_cast<uint8_t>((unit[0] & 1) << 5 | unit[1] >> 3);
        layer_id = std::min(layer_id, l);
        tid = std::min<uint8_t>(tid, unit[1] & 7);
      }
      Bytes ap{static_cast<uint8_t>(f | kH265Aggregation << 1 | layer_id >> 5),
               static_cast<uint8_t>((layer_id & 0x1F) << 3 | tid)};
      for (auto unit : group) {
        ap.push_back(static_cast<uint8_t>(unit.size() >> 8));
        ap.push_back(static_cast<uint8_t>(unit.size()));
        ap.insert(ap.end(), unit.begin(), unit.end());
      }
      out.push_back(std::move(ap));
    }
    group.clear();
    group_size = kH265HeaderSize;
  };
  for (auto unit : split_annex_b(frame)) {
    if (unit.size() < kH265HeaderSize) continue;
    if (unit.size() + 2 + group_size <= max_payload && unit.size() <= 0xFFFF) {
      group.push_back(unit);
      group_size += 2 + unit.size();
      continue;
    }
    flush();
    if (unit.size() <= max_payload) {
      out.emplace_back(unit.begin(), unit.end());
      continue;
    }
    // RFC 7798 4.4.3: the payload header keeps F, layer and temporal id with type 49.
    const uint8_t header[] = {static_cast<uint8_t>((unit[0] & 0x81) | kH265Fragmentation << 1),
                              unit[1], h265_type(unit[0])};
    detail::fragment_nal_unit(header, unit.subspan(kH265HeaderSize), max_payload, out);
  }
  flush();
  return out;
}

std::optional<DepacketizedFrame> depacketize_h265(
    const std::vector<std::span<const uint8_t>>& payloads) {
  DepacketizedFrame frame;
  bool in_fu = false;
  auto unit_start = [&](uint8_t h0, uint8_t h1) {
    frame.bytes.insert(frame.bytes.end(), std::begin(kH265StartCode), std::end(kH265StartCode));
    frame.bytes.push_back(h0);
    frame.bytes.push_back(h1);
    uint8_t type = h265_type(h0);
    if (type >= kH265FirstIrap && type <= kH265LastIrap) frame.keyframe = true;
  };
  for (auto p : payloads) {
    if (p.size() < kH265HeaderSize + 1) return std::nullopt;
    uint8_t type = h265_type(p[0]);
    if (type == kH265Fragmentation) {
      // Without sprop-max-don-diff (never negotiated here) no DONL field follows.
      bool start = p[2] & kH265FuStart;
      if (start == in_fu) return std::nullopt;
      if (start) {
        unit_start(static_cast<uint8_t>((p[0] & 0x81) | (p[2] & 0x3F) << 1), p[1]);
      }
      frame.bytes.insert(frame.bytes.end(), p.begin() + 3, p.end());
      in_fu = !(p[2] & kH265FuEnd);
      continue;
    }
    if (in_fu) return std::nullopt;
    if (type == kH265Aggregation) {
      size_t at = kH265HeaderSize;
      while (at < p.size()) {
        if (at + 2 > p.size()) return std::nullopt;
        size_t n = size_t{p[at]} << 8 | p[at + 1];
        at += 2;
        if (n < kH265HeaderSize || at + n > p.size()) return std::nullopt;
        unit_start(p[at], p[at + 1]);
        frame.bytes.insert(frame.bytes.end(), p.begin() + static_cast<std::ptrdiff_t>(at + 2),
                           p.begin() + static_cast<std::ptrdiff_t>(at + n));
        at += n;
      }
    } else if (type == kH265Paci) {
      return std::nullopt;
    } else {
      unit_start(p[0], p[1]);
      frame.bytes.insert(frame.bytes.end(), p.begin() + 2, p.end());
    }
  }
  if (in_fu || frame.bytes.empty()) return std::nullopt;
  return frame;
}

}  // namespace vornalith::rtc
