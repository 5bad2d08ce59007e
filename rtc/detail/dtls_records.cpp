#include "rtc/detail/dtls_records.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/ssl.h>

#include <cstring>
#include <string>

#include "rtc/demux.hpp"

namespace vornalith::rtc::detail {

namespace {

// RFC 5288 3: the implicit part of the nonce, from the key block.
constexpr size_t kGcmSaltSize = 4;
// RFC 6347 4.1: sequence numbers are 48 bits and never wrap.
constexpr uint64_t kMaxSequence = (uint64_t{1} << 48) - 1;
constexpr size_t kReplayWindow = 64;
// RFC 6347 4.1: without renegotiation the handshake's keys are those of epoch 1.
constexpr uint16_t kFirstKeysEpoch = 1;
constexpr size_t kMasterSecretSize = 48;
constexpr size_t kRandomSize = 32;
constexpr char kKeyExpansionLabel[] = "key expansion";

// RFC 5246 6.2.3.3: the additional data is the record's sequence number (with its epoch), type,
// version and plaintext length.
void write_aad(uint8_t* aad, uint16_t epoch, uint64_t sequence, uint8_t type, uint16_t version,
               size_t length) {
  aad[0] = static_cast<uint8_t>(epoch >> 8);
  aad[1] = static_cast<uint8_t>(epoch);
  for (int i = 0; i < 6; ++i)
    aad[2 + i] = static_cast<uint8_t>(sequence >> (8 * (5 - i)));
  aad[8] = type;
  aad[9] = static_cast<uint8_t>(version >> 8);
  aad[10] = static_cast<uint8_t>(version);
  aad[11] = static_cast<uint8_t>(length >> 8);
  aad[12] = static_cast<uint8_t>(length);
}

// A context in OpenSSL's record mode for GCM (the one its own TLS records use): per record one
// call sets the additional data and one seals or opens the record in place, which costs half of
// what a nonce, the data and the tag set one call at a time do. In that mode OpenSSL takes the
// implicit part of the nonce here; for sealing it draws the explicit part at random once and
// counts it up per record, for opening it reads it from the record.
EVP_CIPHER_CTX* keyed_context(const EVP_CIPHER* cipher, const uint8_t* key, const uint8_t* salt,
                              bool encrypt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return nullptr;
  if (EVP_CipherInit_ex(ctx, cipher, nullptr, key, nullptr, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IV_FIXED, kGcmSaltSize,
                          const_cast<uint8_t*>(salt)) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

}  // namespace

std::optional<DtlsRecordHeader> read_record_header(std::span<const uint8_t> bytes) {
  if (bytes.size() < kDtlsRecordHeaderSize) return std::nullopt;
  const uint8_t* p = bytes.data();
  DtlsRecordHeader h;
  h.type = p[0];
  h.version = static_cast<uint16_t>(p[1] << 8 | p[2]);
  h.epoch = static_cast<uint16_t>(p[3] << 8 | p[4]);
  for (int i = 0; i < 6; ++i)
    h.sequence = h.sequence << 8 | p[5 + i];
  h.length = static_cast<uint16_t>(p[11] << 8 | p[12]);
  return h;
}

std::unique_ptr<DtlsRecordCipher> DtlsRecordCipher::from_session(SSL* ssl,
                                                                 uint64_t next_write_sequence) {
  const SSL_CIPHER* suite = SSL_get_current_cipher(ssl);
  SSL_SESSION* session = SSL_get_session(ssl);
  if (suite == nullptr || session == nullptr) return nullptr;
  const EVP_CIPHER* cipher = nullptr;
  switch (SSL_CIPHER_get_cipher_nid(suite)) {
    case NID_aes_128_gcm:
      cipher = EVP_aes_128_gcm();
      break;
    case NID_aes_256_gcm:
      cipher = EVP_aes_256_gcm();
      break;
    default:
      return nullptr;  // left to OpenSSL's record layer
  }
  const EVP_MD* digest = SSL_CIPHER_get_handshake_digest(suite);
  if (digest == nullptr) return nullptr;

  uint8_t master[kMasterSecretSize];
  size_t master_size = SSL_SESSION_get_master_key(session, master, sizeof master);
  // RFC 5246 6.3: key_block = PRF(master_secret, "key expansion", server_random + client_random).
  uint8_t seed[sizeof kKeyExpansionLabel - 1 + 2 * kRandomSize];
  std::memcpy(seed, kKeyExpansionLabel, sizeof kKeyExpansionLabel - 1);
  uint8_t* randoms = seed + sizeof kKeyExpansionLabel - 1;
  if (master_size != kMasterSecretSize ||
      SSL_get_server_random(ssl, randoms, kRandomSize) != kRandomSize ||
      SSL_get_client_random(ssl, randoms + kRandomSize, kRandomSize) != kRandomSize) {
    return nullptr;
  }
  const size_t key_size = static_cast<size_t>(EVP_CIPHER_get_key_length(cipher));
  // AEAD suites have no MAC keys: client key, server key, client salt, server salt.
  uint8_t block[2 * 32 + 2 * kGcmSaltSize];
  const size_t block_size = 2 * key_size + 2 * kGcmSaltSize;
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr);
  EVP_KDF_CTX* kdf_ctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
  EVP_KDF_free(kdf);
  if (kdf_ctx == nullptr) return nullptr;
  std::string digest_name = EVP_MD_get0_name(digest);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest_name.data(), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, master, master_size),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, seed, sizeof seed),
      OSSL_PARAM_construct_end(),
  };
  bool derived = EVP_KDF_derive(kdf_ctx, block, block_size, params) == 1;
  EVP_KDF_CTX_free(kdf_ctx);
  OPENSSL_cleanse(master, sizeof master);
  if (!derived) return nullptr;

  const bool server = SSL_is_server(ssl) == 1;
  const uint8_t* client_key = block;
  const uint8_t* server_key = block + key_size;
  const uint8_t* client_salt = block + 2 * key_size;
  const uint8_t* server_salt = client_salt + kGcmSaltSize;
  std::unique_ptr<DtlsRecordCipher> out(new DtlsRecordCipher);
  out->write_ = keyed_context(cipher, server ? server_key : client_key,
                              server ? server_salt : client_salt, true);
  out->read_ = keyed_context(cipher, server ? client_key : server_key,
                             server ? client_salt : server_salt, false);
  OPENSSL_cleanse(block, sizeof block);
  if (out->write_ == nullptr || out->read_ == nullptr) return nullptr;
  out->aad_param_.reset(new OSSL_PARAM[2]);
  out->aad_param_[0] = OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TLS1_AAD, out->aad_,
                                                         sizeof out->aad_);
  out->aad_param_[1] = OSSL_PARAM_construct_end();
  out->epoch_ = kFirstKeysEpoch;
  out->next_write_ = next_write_sequence;
  return out;
}

DtlsRecordCipher::~DtlsRecordCipher() {
  EVP_CIPHER_CTX_free(write_);
  EVP_CIPHER_CTX_free(read_);
}

bool DtlsRecordCipher::set_aad(EVP_CIPHER_CTX* ctx) {
  // The parameter straight to the cipher: EVP_CIPHER_CTX_ctrl() would build it anew and then
  // ask the cipher for the padding length, a dozen parameter look-ups by name per record.
  return EVP_CIPHER_CTX_set_params(ctx, aad_param_.get()) == 1;
}

bool DtlsRecordCipher::seal(uint8_t type, std::span<const uint8_t> plaintext, Bytes& out) {
  if (plaintext.size() > kDtlsMaxPlaintext) return false;
  const size_t at = out.size();
  out.resize(at + kDtlsRecordPrefix + plaintext.size() + kDtlsRecordSuffix);
  std::memcpy(out.data() + at + kDtlsRecordPrefix, plaintext.data(), plaintext.size());
  bool ok = seal_in_place(type, std::span(out).subspan(at));
  if (!ok) out.resize(at);
  return ok;
}

bool DtlsRecordCipher::seal_in_place(uint8_t type, std::span<uint8_t> record) {
  if (record.size() < kDtlsRecordPrefix + kDtlsRecordSuffix) return false;
  const size_t plaintext = record.size() - kDtlsRecordPrefix - kDtlsRecordSuffix;
  if (plaintext > kDtlsMaxPlaintext || next_write_ > kMaxSequence) return false;
  const uint64_t sequence = next_write_++;
  const size_t body = record.size() - kDtlsRecordHeaderSize;
  uint8_t* p = record.data();
  // In record mode the additional data carries the length of the explicit nonce and plaintext;
  // OpenSSL takes the nonce's out.
  write_aad(aad_, epoch_, sequence, type, kDtls12Version, kGcmExplicitNonceSize + plaintext);
  // The header holds the same fields in another order, with the record's length.
  p[0] = type;
  p[1] = static_cast<uint8_t>(kDtls12Version >> 8);
  p[2] = static_cast<uint8_t>(kDtls12Version);
  std::memcpy(p + 3, aad_, 8);
  p[11] = static_cast<uint8_t>(body >> 8);
  p[12] = static_cast<uint8_t>(body);
  uint8_t* sealed = p + kDtlsRecordHeaderSize;
  // RFC 5288 3: the explicit nonce must never repeat under one key; OpenSSL writes it in front
  // of the ciphertext, counting up from where it began.
  return set_aad(write_) &&
         EVP_Cipher(write_, sealed, sealed, static_cast<unsigned>(body)) == static_cast<int>(body);
}

bool DtlsRecordCipher::fresh(uint64_t sequence) const {
  if (!read_any_ || sequence > read_top_) return true;
  uint64_t behind = read_top_ - sequence;
  return behind < kReplayWindow && (read_seen_ & (uint64_t{1} << behind)) == 0;
}

void DtlsRecordCipher::mark_seen(uint64_t sequence) {
  if (!read_any_) {
    read_any_ = true;
    read_top_ = sequence;
    read_seen_ = 1;
  } else if (sequence > read_top_) {
    uint64_t shift = sequence - read_top_;
    read_seen_ = shift >= kReplayWindow ? 1 : (read_seen_ << shift) | 1;
    read_top_ = sequence;
  } else {
    read_seen_ |= uint64_t{1} << (read_top_ - sequence);
  }
}

bool DtlsRecordCipher::open(std::span<const uint8_t> record, Bytes& out) {
  const size_t at = out.size();
  out.insert(out.end(), record.begin(), record.end());
  auto plaintext = open_in_place(std::span(out).subspan(at));
  if (!plaintext) {
    out.resize(at);
    return false;
  }
  const size_t size = plaintext->size();
  std::memmove(out.data() + at, plaintext->data(), size);
  out.resize(at + size);
  return true;
}

std::optional<std::span<uint8_t>> DtlsRecordCipher::open_in_place(std::span<uint8_t> record) {
  auto header = read_record_header(record);
  if (!header || header->epoch != epoch_ ||
      record.size() != kDtlsRecordHeaderSize + size_t{header->length} ||
      header->length < kGcmExplicitNonceSize + kGcmTagSize) {
    return std::nullopt;
  }
  // RFC 6347 4.1.2.6: the replay check comes first, the window moves only for an authentic
  // record.
  if (!fresh(header->sequence)) return std::nullopt;
  const size_t size = header->length - kGcmExplicitNonceSize - kGcmTagSize;
  if (size > kDtlsMaxPlaintext) return std::nullopt;
  // Record mode: the additional data carries the record's length, and the record is opened in
  // place, its plaintext after the explicit nonce.
  write_aad(aad_, header->epoch, header->sequence, header->type, header->version, header->length);
  uint8_t* body = record.data() + kDtlsRecordHeaderSize;
  if (!set_aad(read_) || EVP_Cipher(read_, body, body, header->length) < 0) return std::nullopt;
  mark_seen(header->sequence);
  return record.subspan(kDtlsRecordPrefix, size);
}

}  // namespace vornalith::rtc::detail
