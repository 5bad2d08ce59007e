#include "rtc/rtp_packetizer.hpp"

namespace vornalith::rtc {

namespace {

// The AV1 RTP payload format: a one-byte aggregation header Z|Y|W(2)|N|0|0|0, then OBU elements.
// This packetiser writes W = 0: every element carries its LEB128 length.
constexpr uint8_t kAv1Z = 0x80;  // the first element continues an OBU of the previous packet
constexpr uint8_t kAv1Y = 0x40;  // the last element continues in the next packet
constexpr uint8_t kAv1N = 0x08;  // the packet starts a new coded video sequence
constexpr uint8_t kAv1WShift = 4;
// OBU header (AV1 5.3.1): forbidden bit, type (4 bits), extension flag, has-size flag, reserved.
constexpr uint8_t kObuExtension = 0x04;
constexpr uint8_t kObuHasSize = 0x02;
constexpr uint8_t kObuSequenceHeader = 1;
constexpr uint8_t kObuTemporalDelimiter = 2;
constexpr uint8_t kObuTileList = 8;
constexpr size_t kMaxLeb128Bytes = 8;

uint8_t obu_type(uint8_t header) {
  return (header >> 3) & 0x0F;
}

std::optional<uint64_t> read_leb128(std::span<const uint8_t> s, size_t& at) {
  uint64_t value = 0;
  for (size_t i = 0; i < kMaxLeb128Bytes; ++i) {
    if (at >= s.size()) return std::nullopt;
    uint8_t byte = s[at++];
    value |= uint64_t{byte & 0x7Fu} << (7 * i);
    if (!(byte & 0x80)) return value;
  }
  return std::nullopt;
}

void write_leb128(Bytes& out, uint64_t value) {
  do {
    uint8_t byte = value & 0x7F;
    value >>= 7;
    out.push_back(static_cast<uint8_t>(byte | (value ? 0x80 : 0)));
  } while (value);
}

size_t leb128_size(uint64_t value) {
  size_t n = 1;
  while (value >>= 7)
    ++n;
  return n;
}

}  // namespace

std::vector<Bytes> packetize_av1(std::span<const uint8_t> frame, size_t max_payload) {
  if (max_payload < kMinRtpPayload) return {};
  // OBUs as RTP carries them: without size fields, without temporal delimiters and tile lists.
  std::vector<Bytes> elements;
  bool new_sequence = false;
  size_t at = 0;
  while (at < frame.size()) {
    uint8_t header = frame[at];
    size_t header_size = (header & kObuExtension) ? 2 : 1;
    if (at + header_size > frame.size()) break;
    size_t payload_at = at + header_size;
    size_t payload_size = frame.size() - payload_at;
    if (header & kObuHasSize) {
      auto size = read_leb128(frame, payload_at);
      if (!size || *size > frame.size() - payload_at) break;
      payload_size = static_cast<size_t>(*size);
    }
    uint8_t type = obu_type(header);
    if (type != kObuTemporalDelimiter && type != kObuTileList) {
      if (type == kObuSequenceHeader) new_sequence = true;
      Bytes e{static_cast<uint8_t>(header & ~kObuHasSize)};
      if (header_size == 2) e.push_back(frame[at + 1]);
      e.insert(e.end(), frame.begin() + static_cast<std::ptrdiff_t>(payload_at),
               frame.begin() + static_cast<std::ptrdiff_t>(payload_at + payload_size));
      elements.push_back(std::move(e));
    }
    at = payload_at + payload_size;
  }

  std::vector<Bytes> out;
  Bytes packet{0};
  bool continued = false;  // the packet being filled starts with the rest of an element
  auto finish = [&](bool more) {
    packet[0] = static_cast<uint8_t>((continued ? kAv1Z : 0) | (more ? kAv1Y : 0));
    out.push_back(std::move(packet));
    packet = Bytes{0};
    continued = more;
  };
  for (const Bytes& e : elements) {
    size_t done = 0;
    while (done < e.size()) {
      size_t room = max_payload > packet.size() ? max_payload - packet.size() : 0;
      // The length prefix takes at most 2 bytes for anything that fits a packet.
      if (room < 3) {
        finish(false);
        continue;
      }
      size_t left = e.size() - done;
      size_t n = std::min(left, room - leb128_size(std::min(left, room)));
      write_leb128(packet, n);
      packet.insert(packet.end(), e.begin() + static_cast<std::ptrdiff_t>(done),
                    e.begin() + static_cast<std::ptrdiff_t>(done + n));
      done += n;
      if (done < e.size()) finish(true);
    }
  }
  if (packet.size() > 1) finish(false);
  if (!out.empty() && new_sequence) out.front()[0] |= kAv1N;
  return out;
}

std::optional<DepacketizedFrame> depacketize_av1(
    const std::vector<std::span<const uint8_t>>& payloads) {
  DepacketizedFrame frame;
  Bytes pending;  // an OBU element being reassembled across packets
  bool open = false;
  auto emit = [&](const Bytes& e) {
    if (e.empty()) return false;
    uint8_t header = e[0];
    size_t header_size = (header & kObuExtension) ? 2 : 1;
    if (e.size() < header_size) return false;
    uint8_t type = obu_type(header);
    if (type == kObuSequenceHeader) frame.keyframe = true;
    // Back to the low-overhead bitstream format: every OBU with its size field.
    frame.bytes.push_back(static_cast<uint8_t>(header | kObuHasSize));
    if (header_size == 2) frame.bytes.push_back(e[1]);
    write_leb128(frame.bytes, e.size() - header_size);
    frame.bytes.insert(frame.bytes.end(), e.begin() + static_cast<std::ptrdiff_t>(header_size),
                       e.end());
    return true;
  };
  for (auto p : payloads) {
    if (p.empty()) return std::nullopt;
    uint8_t aggregation = p[0];
    bool z = aggregation & kAv1Z, y = aggregation & kAv1Y;
    size_t w = (aggregation >> kAv1WShift) & 3;
    if (z != open) return std::nullopt;
    size_t at = 1;
    size_t index = 0;
    while (at < p.size()) {
      ++index;
      size_t n = p.size() - at;
      if (w == 0 || index < w) {
        auto length = read_leb128(p, at);
        if (!length || *length > p.size() - at) return std::nullopt;
        n = static_cast<size_t>(*length);
      }
      pending.insert(pending.end(), p.begin() + static_cast<std::ptrdiff_t>(at),
                     p.begin() + static_cast<std::ptrdiff_t>(at + n));
      at += n;
      bool last = at >= p.size();
      if (!(last && y)) {
        if (!emit(pending)) return std::nullopt;
        pending.clear();
      }
      if (w != 0 && index == w) break;
    }
    open = y;
  }
  if (open || frame.bytes.empty()) return std::nullopt;
  return frame;
}

}  // namespace vornalith::rtc
