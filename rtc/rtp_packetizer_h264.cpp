#include "rtc/rtp_packetizer.hpp"

#include "rtc/detail/nal_fragments.hpp"

namespace vornalith::rtc {

namespace {

constexpr uint8_t kH264NalTypeMask = 0x1F;
constexpr uint8_t kH264NalIdr = 5;
constexpr uint8_t kH264StapA = 24;  // RFC 6184 5.7.1
constexpr uint8_t kH264FuA = 28;    // RFC 6184 5.8
constexpr uint8_t kFuStart = 0x80;  // RFC 6184 5.8 and RFC 7798 4.4.3: the FU header's S and E
constexpr uint8_t kFuEnd = 0x40;
constexpr uint8_t kH264StartCode[] = {0, 0, 0, 1};

}  // namespace

std::vector<std::span<const uint8_t>> split_annex_b(std::span<const uint8_t> s) {
  std::vector<std::span<const uint8_t>> units;
  size_t i = 0;
  size_t start = SIZE_MAX;
  auto finish = [&](size_t end) {
    if (start == SIZE_MAX) return;
    while (end > start && s[end - 1] == 0)
      --end;
    if (end > start) units.push_back(s.subspan(start, end - start));
  };
  while (i + 3 <= s.size()) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      finish(i);
      i += 3;
      start = i;
    } else {
      ++i;
    }
  }
  finish(s.size());
  return units;
}

namespace detail {

void fragment_nal_unit(std::span<const uint8_t> header, std::span<const uint8_t> body,
                       size_t max_payload, std::vector<Bytes>& out) {
  const size_t chunk = max_payload - header.size();
  for (size_t at = 0; at < body.size(); at += chunk) {
    const size_t n = std::min(chunk, body.size() - at);
    Bytes fu(header.begin(), header.end());
    if (at == 0) fu.back() |= kFuStart;
    if (at + n == body.size()) fu.back() |= kFuEnd;
    fu.insert(fu.end(), body.begin() + static_cast<std::ptrdiff_t>(at),
              body.begin() + static_cast<std::ptrdiff_t>(at + n));
    out.push_back(std::move(fu));
  }
}

}  // namespace detail

std::vector<Bytes> packetize_h264(std::span<const uint8_t> frame, size_t max_payload) {
  if (max_payload < kMinRtpPayload) return {};
  std::vector<Bytes> out;
  auto units = split_annex_b(frame);
  // Small units (parameter sets, SEI) ride together in one STAP-A; one alone goes as it is.
  std::vector<std::span<const uint8_t>> group;
  size_t group_size = 1;
  auto flush = [&] {
    if (group.size() == 1) {
      out.emplace_back(group[0].begin(), group[0].end());
    } else if (group.size() > 1) {
      uint8_t nri = 0;
      for (auto unit : group)
        nri = std::max<uint8_t>(nri, unit[0] & 0x60);
      Bytes stap{static_cast<uint8_t>(nri | kH264StapA)};
      for (auto unit : group) {
        stap.push_back(static_cast<uint8_t>(unit.size() >> 8));
        stap.push_back(static_cast<uint8_t>(unit.size()));
        stap.insert(stap.end(), unit.begin(), unit.end());
      }
      out.push_back(std::move(stap));
    }
    group.clear();
    group_size = 1;
  };
  for (auto unit : units) {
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
    // RFC 6184 5.8: the unit's header becomes the FU indicator (type 28) and FU header.
    const uint8_t header[] = {static_cast<uint8_t>((unit[0] & 0xE0) | kH264FuA),
                              static_cast<uint8_t>(unit[0] & kH264NalTypeMask)};
    detail::fragment_nal_unit(header, unit.subspan(1), max_payload, out);
  }
  flush();
  return out;
}

std::optional<DepacketizedFrame> depacketize_h264(
    const std::vector<std::span<const uint8_t>>& payloads) {
  DepacketizedFrame frame;
  bool in_fu = false;
  auto unit_start = [&](uint8_t header) {
    frame.bytes.insert(frame.bytes.end(), std::begin(kH264StartCode), std::end(kH264StartCode));
    frame.bytes.push_back(header);
    if ((header & kH264NalTypeMask) == kH264NalIdr) frame.keyframe = true;
  };
  for (auto p : payloads) {
    if (p.empty()) return std::nullopt;
    uint8_t type = p[0] & kH264NalTypeMask;
    if (type == kH264FuA) {
      if (p.size() < 3) return std::nullopt;
      bool start = p[1] & kFuStart;
      if (start == in_fu) return std::nullopt;  // a start inside a unit, or a middle without one
      if (start) unit_start(static_cast<uint8_t>((p[0] & 0xE0) | (p[1] & kH264NalTypeMask)));
      frame.bytes.insert(frame.bytes.end(), p.begin() + 2, p.end());
      in_fu = !(p[1] & kFuEnd);
      continue;
    }
    if (in_fu) return std::nullopt;
    if (type == kH264StapA) {
      size_t at = 1;
      while (at < p.size()) {
        if (at + 2 > p.size()) return std::nullopt;
        size_t n = size_t{p[at]} << 8 | p[at + 1];
        at += 2;
        if (n == 0 || at + n > p.size()) return std::nullopt;
        unit_start(p[at]);
        frame.bytes.insert(frame.bytes.end(), p.begin() + static_cast<std::ptrdiff_t>(at + 1),
                           p.begin() + static_cast<std::ptrdiff_t>(at + n));
        at += n;
      }
    } else if (type >= 1 && type <= 23) {
      unit_start(p[0]);
      frame.bytes.insert(frame.bytes.end(), p.begin() + 1, p.end());
    } else {
      return std::nullopt;  // STAP-B, MTAP, FU-B: interleaved mode, never negotiated
    }
  }
  if (in_fu || frame.bytes.empty()) return std::nullopt;
  return frame;
}

std::vector<Bytes> packetize(Codec codec, std::span<const uint8_t> frame, size_t max_payload) {
  switch (codec) {
    case Codec::kH264:
      return packetize_h264(frame, max_payload);
    case Codec::kH265:
      return packetize_h265(frame, max_payload);
    case Codec::kAv1:
      return packetize_av1(frame, max_payload);
    case Codec::kOpus:
      return {Bytes(frame.begin(), frame.end())};
  }
  return {};
}

std::optional<DepacketizedFrame> depacketize(
    Codec codec, const std::vector<std::span<const uint8_t>>& payloads) {
  switch (codec) {
    case Codec::kH264:
      return depacketize_h264(payloads);
    case Codec::kH265:
      return depacketize_h265(payloads);
    case Codec::kAv1:
      return depacketize_av1(payloads);
    case Codec::kOpus:
      if (payloads.size() != 1 || payloads[0].empty()) return std::nullopt;
      return DepacketizedFrame{Bytes(payloads[0].begin(), payloads[0].end()), true};
  }
  return std::nullopt;
}

}  // namespace vornalith::rtc
