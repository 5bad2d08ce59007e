#include "rtc/detail/sctp_wire.hpp"

#include <array>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace vornalith::rtc::detail {

namespace {

// Slicing-by-8 tables for the reflected Castagnoli polynomial.
struct Crc32cTables {
  std::array<std::array<uint32_t, 256>, 8> t{};
  Crc32cTables() {
    constexpr uint32_t kPolynomial = 0x82f63b78;
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k)
        c = (c & 1) ? (c >> 1) ^ kPolynomial : c >> 1;
      t[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; ++i) {
      for (size_t s = 1; s < 8; ++s)
        t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xff];
    }
  }
};

uint32_t crc32c_table(uint32_t crc, const uint8_t* p, size_t n) {
  static const Crc32cTables tables;
  const auto& t = tables.t;
  while (n >= 8) {
    uint32_t low =
        crc ^ (uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24);
    crc = t[7][low & 0xff] ^ t[6][(low >> 8) & 0xff] ^ t[5][(low >> 16) & 0xff] ^ t[4][low >> 24] ^
          t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
    p += 8;
    n -= 8;
  }
  while (n-- > 0)
    crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xff];
  return crc;
}

#if defined(__x86_64__)
// Three lanes of kLane bytes are summed at once: the crc32 instruction takes three cycles but
// starts one per cycle, so one running CRC leaves two thirds of it idle. The lanes' CRCs are
// joined by shifting one over the kLane zero bytes that follow it (the CRC register is linear).
constexpr size_t kLane = 64;

// The register after kLane zero bytes, per byte of the register before them.
struct Crc32cLaneShift {
  std::array<std::array<uint32_t, 256>, 4> t{};
  Crc32cLaneShift() {
    static constexpr uint8_t kZeros[kLane] = {};
    for (uint32_t k = 0; k < 4; ++k) {
      for (uint32_t i = 0; i < 256; ++i)
        t[k][i] = crc32c_table(i << (8 * k), kZeros, kLane);
    }
  }
  uint32_t operator()(uint32_t crc) const {
    return t[0][crc & 0xff] ^ t[1][(crc >> 8) & 0xff] ^ t[2][(crc >> 16) & 0xff] ^ t[3][crc >> 24];
  }
};

__attribute__((target("sse4.2"))) uint32_t crc32c_sse42(uint32_t crc, const uint8_t* p, size_t n) {
  static const Crc32cLaneShift shift;
  auto load = [](const uint8_t* at) {
    uint64_t word;
    std::memcpy(&word, at, 8);
    return word;
  };
  while (n >= 3 * kLane) {
    uint64_t c0 = crc, c1 = 0, c2 = 0;
    for (const uint8_t* end = p + kLane; p < end; p += 8) {
      c0 = _mm_crc32_u64(c0, load(p));
      c1 = _mm_crc32_u64(c1, load(p + kLane));
      c2 = _mm_crc32_u64(c2, load(p + 2 * kLane));
    }
    crc = shift(shift(static_cast<uint32_t>(c0)) ^ static_cast<uint32_t>(c1)) ^
          static_cast<uint32_t>(c2);
    p += 2 * kLane;
    n -= 3 * kLane;
  }
  uint64_t c = crc;
  while (n >= 8) {
    c = _mm_crc32_u64(c, load(p));
    p += 8;
    n -= 8;
  }
  auto c32 = static_cast<uint32_t>(c);
  while (n-- > 0)
    c32 = _mm_crc32_u8(c32, *p++);
  return c32;
}
#endif

uint32_t crc32c_extend(uint32_t crc, const uint8_t* p, size_t n) {
#if defined(__x86_64__)
  static const bool kHardware = __builtin_cpu_supports("sse4.2");
  if (kHardware) return crc32c_sse42(crc, p, n);
#endif
  return crc32c_table(crc, p, n);
}

}  // namespace

uint32_t crc32c_portable(std::span<const uint8_t> bytes) {
  return ~crc32c_table(0xffffffff, bytes.data(), bytes.size());
}

uint32_t crc32c(std::span<const uint8_t> bytes) {
  return ~crc32c_extend(0xffffffff, bytes.data(), bytes.size());
}

uint32_t packet_checksum(std::span<const uint8_t> packet) {
  static constexpr uint8_t kZero[4] = {};
  uint32_t crc = crc32c_extend(0xffffffff, packet.data(), 8);
  crc = crc32c_extend(crc, kZero, 4);
  return ~crc32c_extend(crc, packet.data() + 12, packet.size() - 12);
}

std::optional<std::span<const uint8_t>> TlvWalker::next_tlv() {
  if (malformed_ || rest_.size() < 4) {
    if (!rest_.empty() && !malformed_) malformed_ = true;
    return std::nullopt;
  }
  size_t length = get16(rest_.data() + 2);
  if (length < 4 || length > rest_.size()) {
    malformed_ = true;
    return std::nullopt;
  }
  std::span<const uint8_t> tlv = rest_.first(length);
  size_t padded = (length + 3) & ~size_t{3};
  rest_ = rest_.subspan(std::min(padded, rest_.size()));
  return tlv;
}

std::optional<ChunkView> TlvWalker::next_chunk() {
  auto tlv = next_tlv();
  if (!tlv) return std::nullopt;
  return ChunkView{(*tlv)[0], (*tlv)[1], tlv->subspan(4)};
}

std::optional<TlvWalker::Param> TlvWalker::next_param() {
  auto tlv = next_tlv();
  if (!tlv) return std::nullopt;
  return Param{get16(tlv->data()), tlv->subspan(4)};
}

}  // namespace vornalith::rtc::detail
