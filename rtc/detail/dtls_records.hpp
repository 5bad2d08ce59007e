// The DTLS 1.2 record layer for the records sent and received once the handshake is over, with
// the AES-GCM suites (RFC 6347 4.1, RFC 5288 3, RFC 5246 6.3): keys derived from the finished
// handshake, sealing and opening of whole records, and the receiver's replay window (RFC 6347
// 4.1.2.6). OpenSSL's own record path spends most of its time outside the cipher, on parameter
// look-ups and buffer copies for every record; a data channel's throughput is bound by it.
// Not thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "rtc/demux.hpp"
#include "rtc/types.hpp"

typedef struct ssl_st SSL;
typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;
typedef struct ossl_param_st OSSL_PARAM;

namespace vornalith::rtc::detail {

inline constexpr uint8_t kDtlsContentAlert = 21;
inline constexpr uint8_t kDtlsContentApplicationData = 23;
inline constexpr uint16_t kDtls12Version = 0xfefd;
// RFC 5288 3: the explicit part of the nonce, carried in every record, and the tag.
inline constexpr size_t kGcmExplicitNonceSize = 8;
inline constexpr size_t kGcmTagSize = 16;
// RFC 6347 4.1: the largest plaintext of one record.
inline constexpr size_t kDtlsMaxPlaintext = 16384;
// What a protected record adds in front of its plaintext (header and explicit nonce) and behind
// it (the tag): the room a caller leaves to have a record sealed in place.
inline constexpr size_t kDtlsRecordPrefix = kDtlsRecordHeaderSize + kGcmExplicitNonceSize;
inline constexpr size_t kDtlsRecordSuffix = kGcmTagSize;

// The fields of a record header (RFC 6347 4.1).
struct DtlsRecordHeader {
  uint8_t type = 0;
  uint16_t version = 0;
  uint16_t epoch = 0;
  uint64_t sequence = 0;  // 48 bits
  uint16_t length = 0;
};
// The header at the front of `bytes`; nothing when shorter than a header.
std::optional<DtlsRecordHeader> read_record_header(std::span<const uint8_t> bytes);

class DtlsRecordCipher {
 public:
  // Keys of the current epoch of a session whose handshake is finished; null unless its suite
  // is AES-GCM. Our records are numbered from `next_write_sequence` on.
  static std::unique_ptr<DtlsRecordCipher> from_session(SSL* ssl, uint64_t next_write_sequence);
  ~DtlsRecordCipher();
  DtlsRecordCipher(const DtlsRecordCipher&) = delete;
  DtlsRecordCipher& operator=(const DtlsRecordCipher&) = delete;

  uint16_t epoch() const { return epoch_; }
  // Appends one protected record of `type` carrying `plaintext` (at most kDtlsMaxPlaintext
  // bytes) to `out`; false once the sequence numbers are used up.
  [[nodiscard]] bool seal(uint8_t type, std::span<const uint8_t> plaintext, Bytes& out);
  // The same in place: `record` is the whole record to be, its plaintext already at
  // [kDtlsRecordPrefix, size - kDtlsRecordSuffix); header, nonce and tag are written around it.
  [[nodiscard]] bool seal_in_place(uint8_t type, std::span<uint8_t> record);
  // Opens one record of the current epoch (header included, exactly its length); appends the
  // plaintext to `out`. False for a record that fails authentication or was seen before: it is
  // to be dropped (RFC 6347 4.1.2.7).
  [[nodiscard]] bool open(std::span<const uint8_t> record, Bytes& out);
  // The same in place: the record is overwritten and its plaintext is returned as the part of
  // `record` that holds it; nothing for a record to be dropped (its bytes are then undefined).
  [[nodiscard]] std::optional<std::span<uint8_t>> open_in_place(std::span<uint8_t> record);

 private:
  DtlsRecordCipher() = default;
  bool fresh(uint64_t sequence) const;
  void mark_seen(uint64_t sequence);
  // Hands the additional data in aad_ to a context in record mode.
  bool set_aad(EVP_CIPHER_CTX* ctx);

  EVP_CIPHER_CTX* write_ = nullptr;
  EVP_CIPHER_CTX* read_ = nullptr;
  uint16_t epoch_ = 0;
  uint64_t next_write_ = 0;
  // Replay window: the highest sequence number accepted, and a bit per each of the 64 below
  // and including it.
  bool read_any_ = false;
  uint64_t read_top_ = 0;
  uint64_t read_seen_ = 0;
  // The additional data of the record being sealed or opened, and the one parameter that
  // passes it to the cipher: built once, so that a record costs no parameter construction.
  uint8_t aad_[kDtlsRecordHeaderSize] = {};
  std::unique_ptr<OSSL_PARAM[]> aad_param_;
};

}  // namespace vornalith::rtc::detail
