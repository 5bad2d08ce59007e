#include "rtc/detail/sctp_wire.hpp"

#include <array>

#if defined(__x86_64__)
#include <nmmintrin.h>
#include <wmmintrin.h>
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
// Short inputs and the tail of a fold: eight bytes at a time.
__attribute__((target("sse4.2"))) uint32_t crc32c_sse42(uint32_t crc, const uint8_t* p, size_t n) {
  uint64_t c = crc;
  while (n >= 8) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    c = _mm_crc32_u64(c, word);
    p += 8;
    n -= 8;
  }
  auto c32 = static_cast<uint32_t>(c);
  while (n-- > 0)
    c32 = _mm_crc32_u8(c32, *p++);
  return c32;
}

// Folding with carry-less multiplication: four 16-byte registers each move 64 bytes ahead per
// step (the register times x^(512 +- 32) mod P), with no lanes to join; what is left is folded
// into one register, whose CRC from a zero register is the CRC of everything before it.
// Constants for the reflected bit order: x^e mod P, bit-reversed, one place up.
constexpr uint64_t fold_constant(unsigned exponent) {
  constexpr uint64_t kPolynomial = 0x11edc6f41;  // with its x^32 term
  uint64_t r = 1;
  for (unsigned i = 0; i < exponent; ++i) {
    r <<= 1;
    if (r & (uint64_t{1} << 32)) r ^= kPolynomial;
  }
  uint64_t reflected = 0;
  for (int i = 0; i < 32; ++i)
    if (r & (uint64_t{1} << i)) reflected |= uint64_t{1} << (31 - i);
  return reflected << 1;
}
constexpr size_t kFoldBlock = 64;
constexpr uint64_t kFoldFourHigh = fold_constant(512 + 32);
constexpr uint64_t kFoldFourLow = fold_constant(512 - 32);
constexpr uint64_t kFoldOneHigh = fold_constant(128 + 32);
constexpr uint64_t kFoldOneLow = fold_constant(128 - 32);

__attribute__((target("sse4.2,pclmul"))) __m128i load16(const uint8_t* at) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

// The first eight bytes of a register are its high-order part: they go further.
__attribute__((target("sse4.2,pclmul"))) __m128i fold16(__m128i x, __m128i k) {
  return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}

__attribute__((target("sse4.2,pclmul"))) uint32_t crc32c_fold(uint32_t crc, const uint8_t* p,
                                                              size_t n) {
  if (n < kFoldBlock) return crc32c_sse42(crc, p, n);
  const __m128i by_four =
      _mm_set_epi64x(static_cast<int64_t>(kFoldFourLow), static_cast<int64_t>(kFoldFourHigh));
  const __m128i by_one =
      _mm_set_epi64x(static_cast<int64_t>(kFoldOneLow), static_cast<int64_t>(kFoldOneHigh));
  __m128i x0 = _mm_xor_si128(load16(p), _mm_cvtsi32_si128(static_cast<int>(crc)));
  __m128i x1 = load16(p + 16), x2 = load16(p + 32), x3 = load16(p + 48);
  p += kFoldBlock;
  n -= kFoldBlock;
  while (n >= kFoldBlock) {
    x0 = _mm_xor_si128(fold16(x0, by_four), load16(p));
    x1 = _mm_xor_si128(fold16(x1, by_four), load16(p + 16));
    x2 = _mm_xor_si128(fold16(x2, by_four), load16(p + 32));
    x3 = _mm_xor_si128(fold16(x3, by_four), load16(p + 48));
    p += kFoldBlock;
    n -= kFoldBlock;
  }
  __m128i x = _mm_xor_si128(fold16(x0, by_one), x1);
  x = _mm_xor_si128(fold16(x, by_one), x2);
  x = _mm_xor_si128(fold16(x, by_one), x3);
  while (n >= 16) {
    x = _mm_xor_si128(fold16(x, by_one), load16(p));
    p += 16;
    n -= 16;
  }
  uint64_t c = _mm_crc32_u64(0, static_cast<uint64_t>(_mm_cvtsi128_si64(x)));
  c = _mm_crc32_u64(c, static_cast<uint64_t>(_mm_extract_epi64(x, 1)));
  return crc32c_sse42(static_cast<uint32_t>(c), p, n);
}
#endif

uint32_t crc32c_extend(uint32_t crc, const uint8_t* p, size_t n) {
#if defined(__x86_64__)
  static const bool kHardware =
      __builtin_cpu_supports("sse4.2") && __builtin_cpu_supports("pclmul");
  if (kHardware) return crc32c_fold(crc, p, n);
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
