// The SCTP wire format (RFC 9260 3) as the association uses it: the common header with its
// CRC32c, chunk walking, and the big-endian field helpers for building chunks. Chunk bodies are
// parsed where they are handled.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

#include "rtc/types.hpp"

namespace vornalith::rtc::detail {

inline constexpr size_t kSctpCommonHeaderSize = 12;
inline constexpr size_t kSctpChunkHeaderSize = 4;
inline constexpr size_t kSctpDataHeaderSize = 16;  // DATA: chunk header + TSN, SID, SSN, PPID
inline constexpr size_t kSctpIDataHeaderSize =
    20;  // I-DATA: chunk header + TSN, SID, MID, PPID/FSN

// RFC 9260 3.2, RFC 3758, RFC 6525, RFC 8260 chunk types.
enum class ChunkType : uint8_t {
  kData = 0,
  kInit = 1,
  kInitAck = 2,
  kSack = 3,
  kHeartbeat = 4,
  kHeartbeatAck = 5,
  kAbort = 6,
  kShutdown = 7,
  kShutdownAck = 8,
  kError = 9,
  kCookieEcho = 10,
  kCookieAck = 11,
  kShutdownComplete = 14,
  kIData = 64,
  kReconfig = 130,
  kForwardTsn = 192,
  kIForwardTsn = 194,
};

// DATA / I-DATA flags (RFC 9260 3.3.1, RFC 8260 2.1).
inline constexpr uint8_t kFlagEnd = 0x01;
inline constexpr uint8_t kFlagBegin = 0x02;
inline constexpr uint8_t kFlagUnordered = 0x04;
inline constexpr uint8_t kFlagImmediate = 0x08;
// ABORT / SHUTDOWN-COMPLETE: the verification tag is the sender's own (RFC 9260 3.3.7).
inline constexpr uint8_t kFlagTagReflected = 0x01;

// INIT / INIT-ACK parameters.
inline constexpr uint16_t kParamHeartbeatInfo = 1;
inline constexpr uint16_t kParamStateCookie = 7;
inline constexpr uint16_t kParamUnrecognized = 8;
inline constexpr uint16_t kParamSupportedExtensions = 0x8008;
inline constexpr uint16_t kParamForwardTsnSupported = 0xc000;
// RE-CONFIG parameters (RFC 6525 4).
inline constexpr uint16_t kParamOutgoingResetRequest = 13;
inline constexpr uint16_t kParamIncomingResetRequest = 14;
inline constexpr uint16_t kParamReconfigResponse = 16;

// Error causes (RFC 9260 3.3.10).
inline constexpr uint16_t kCauseInvalidStream = 1;
inline constexpr uint16_t kCauseMissingParameter = 2;
inline constexpr uint16_t kCauseOutOfResource = 4;
inline constexpr uint16_t kCauseUnrecognizedChunk = 6;
inline constexpr uint16_t kCauseNoUserData = 9;
inline constexpr uint16_t kCauseUserAbort = 12;
inline constexpr uint16_t kCauseProtocolViolation = 13;

// The CRC32c (Castagnoli) of RFC 9260 Appendix A, over `bytes` as they are: with the processor's
// carry-less multiplication and crc32 instruction where it has them (checked at run time), else
// from tables.
uint32_t crc32c(std::span<const uint8_t> bytes);
// The same from tables alone, whatever the processor (what crc32c() is checked against).
uint32_t crc32c_portable(std::span<const uint8_t> bytes);
// The checksum of a whole packet, its checksum field taken as zero.
uint32_t packet_checksum(std::span<const uint8_t> packet);
// RFC 9260 Appendix A: the CRC goes into the field least significant byte first.
inline void put_checksum(std::span<uint8_t> packet) {
  uint32_t crc = packet_checksum(packet);
  for (int i = 0; i < 4; ++i)
    packet[8 + i] = static_cast<uint8_t>(crc >> (8 * i));
}
inline bool checksum_ok(std::span<const uint8_t> packet) {
  uint32_t stored = uint32_t{packet[8]} | uint32_t{packet[9]} << 8 | uint32_t{packet[10]} << 16 |
                    uint32_t{packet[11]} << 24;
  return stored == packet_checksum(packet);
}

inline uint16_t get16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
inline uint32_t get32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
inline void set16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void set32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Appends big-endian fields to a chunk or packet being built.
class WireWriter {
 public:
  explicit WireWriter(Bytes& out) : out_(out) {}
  void u8(uint8_t v) { out_.push_back(v); }
  void u16(uint16_t v) {
    out_.push_back(static_cast<uint8_t>(v >> 8));
    out_.push_back(static_cast<uint8_t>(v));
  }
  void u32(uint32_t v) {
    u16(static_cast<uint16_t>(v >> 16));
    u16(static_cast<uint16_t>(v));
  }
  void bytes(std::span<const uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
  size_t size() const { return out_.size(); }
  // Starts a chunk or parameter (type, flags / type, length placeholder); returns its offset.
  size_t begin_chunk(ChunkType type, uint8_t flags) {
    size_t at = out_.size();
    u8(static_cast<uint8_t>(type));
    u8(flags);
    u16(0);
    return at;
  }
  size_t begin_param(uint16_t type) {
    size_t at = out_.size();
    u16(type);
    u16(0);
    return at;
  }
  // Writes the length of the chunk or parameter begun at `at` (without padding), then pads it
  // to a multiple of 4 bytes. Chunks begin at multiples of 4 from the packet's start, which need
  // not be the buffer's (room for a record header may come first).
  void end(size_t at) {
    set16(out_.data() + at + 2, static_cast<uint16_t>(out_.size() - at));
    while ((out_.size() - at) % 4 != 0)
      out_.push_back(0);
  }

 private:
  Bytes& out_;
};

// One chunk of a received packet: its type, flags and value (after the 4-byte header).
struct ChunkView {
  uint8_t type = 0;
  uint8_t flags = 0;
  std::span<const uint8_t> value;
};

// Walks chunks or parameters (both type-length-value, padded to 4 bytes). A length that is
// shorter than the header or runs past the end ends the walk with `malformed` set.
class TlvWalker {
 public:
  explicit TlvWalker(std::span<const uint8_t> bytes) : rest_(bytes) {}
  // Chunks: 1-byte type, 1-byte flags. Parameters: 2-byte type (in `type16`).
  std::optional<ChunkView> next_chunk();
  struct Param {
    uint16_t type = 0;
    std::span<const uint8_t> value;
  };
  std::optional<Param> next_param();
  bool malformed() const { return malformed_; }

 private:
  std::optional<std::span<const uint8_t>> next_tlv();
  std::span<const uint8_t> rest_;
  bool malformed_ = false;
};

// 32-bit serial numbers (TSNs, request sequence numbers) and 16-bit SSNs are widened to 64 bits
// around a reference (RFC 1982 arithmetic): the value nearest `reference`.
inline uint64_t unwrap32(uint64_t reference, uint32_t value) {
  uint32_t low = static_cast<uint32_t>(reference);
  int32_t delta = static_cast<int32_t>(value - low);
  return reference + static_cast<uint64_t>(static_cast<int64_t>(delta));
}
inline uint64_t unwrap16(uint64_t reference, uint16_t value) {
  uint16_t low = static_cast<uint16_t>(reference);
  int16_t delta = static_cast<int16_t>(static_cast<uint16_t>(value - low));
  return reference + static_cast<uint64_t>(static_cast<int64_t>(delta));
}

}  // namespace vornalith::rtc::detail
