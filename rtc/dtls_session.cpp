#include "rtc/dtls_session.hpp"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cassert>
#include <cctype>
#include <chrono>

#include "rtc/demux.hpp"
#include "rtc/detail/dtls_records.hpp"
#include "rtc/detail/random.hpp"

namespace vornalith::rtc {

namespace {

using namespace std::chrono_literals;

// UDP payload limit for every DTLS datagram written (fits a 1280-byte IPv6 path with headers).
constexpr size_t kDtlsMtu = 1200;
constexpr Duration kDtlsInitialRetransmit = 1s;  // RFC 6347 4.2.4.1
constexpr Duration kDtlsMaxRetransmitInterval = 60s;
constexpr int kDtlsMaxRetransmits = 7;
// Bound on final flights re-sent in answer to a retransmitting client (an amplification bound).
constexpr int kDtlsMaxFinalFlightReplays = 8;
// The duration OpenSSL's own wall-clock timer is given: far beyond any handshake, so it never
// fires and retransmission follows the engine's time alone.
constexpr unsigned kOpenSslTimerMicroseconds = 3'600'000'000u;
constexpr int kCertificateValidityDays = 30;
constexpr const char* kCipherList =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305";
constexpr const char* kSrtpProfiles = "SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80";
constexpr char kSrtpExporterLabel[] = "EXTRACTOR-dtls_srtp";
constexpr uint8_t kContentChangeCipherSpec = 20;
constexpr uint8_t kContentHandshake = 22;

std::string openssl_error(std::string_view context) {
  std::string text(context);
  unsigned long code = ERR_get_error();
  if (code != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    text += ": ";
    text += buffer;
  }
  ERR_clear_error();
  return text;
}

const EVP_MD* digest_named(std::string_view algorithm) {
  std::string name;
  for (char c : algorithm)
    name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (name == "sha-1") return EVP_sha1();
  if (name == "sha-224") return EVP_sha224();
  if (name == "sha-256") return EVP_sha256();
  if (name == "sha-384") return EVP_sha384();
  if (name == "sha-512") return EVP_sha512();
  return nullptr;
}

unsigned timer_callback(SSL*, unsigned) {
  return kOpenSslTimerMicroseconds;
}

// Splits what OpenSSL wrote into datagrams at record boundaries, packing records up to the MTU.
// A memory BIO joins the records of a flight into one byte stream.
void split_records(std::span<const uint8_t> bytes, std::vector<Bytes>& out) {
  size_t at = 0;
  Bytes datagram;
  while (at < bytes.size()) {
    size_t record = bytes.size() - at;
    if (record >= kDtlsRecordHeaderSize) {
      size_t length = size_t{bytes[at + 11]} << 8 | bytes[at + 12];
      record = std::min(record, kDtlsRecordHeaderSize + length);
    }
    if (!datagram.empty() && datagram.size() + record > kDtlsMtu) {
      out.push_back(std::move(datagram));
      datagram.clear();
    }
    datagram.insert(datagram.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                    bytes.begin() + static_cast<std::ptrdiff_t>(at + record));
    at += record;
  }
  if (!datagram.empty()) out.push_back(std::move(datagram));
}

}  // namespace

std::string certificate_fingerprint(X509* certificate, std::string_view algorithm) {
  const EVP_MD* digest = digest_named(algorithm);
  if (digest == nullptr || certificate == nullptr) return {};
  unsigned char hash[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  if (X509_digest(certificate, digest, hash, &size) != 1) return {};
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (unsigned i = 0; i < size; ++i) {
    if (i > 0) text += ':';
    text += kHex[hash[i] >> 4];
    text += kHex[hash[i] & 15];
  }
  return text;
}

std::shared_ptr<const DtlsCertificate> DtlsCertificate::generate() {
  std::shared_ptr<DtlsCertificate> out(new DtlsCertificate);
  out->key_ = EVP_EC_gen("P-256");
  out->x509_ = X509_new();
  if (out->key_ == nullptr || out->x509_ == nullptr) return nullptr;
  const uint64_t serial = detail::random_u64();
  X509_NAME* name = X509_get_subject_name(out->x509_);
  bool made = X509_set_version(out->x509_, 2) == 1 &&
              ASN1_INTEGER_set_uint64(X509_get_serialNumber(out->x509_), serial >> 1) == 1 &&
              X509_gmtime_adj(X509_getm_notBefore(out->x509_), -24 * 3600) != nullptr &&
              X509_gmtime_adj(X509_getm_notAfter(out->x509_),
                              long{kCertificateValidityDays} * 24 * 3600) != nullptr &&
              name != nullptr &&
              X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                         reinterpret_cast<const unsigned char*>("vornalith"), -1,
                                         -1, 0) == 1 &&
              X509_set_issuer_name(out->x509_, name) == 1 &&
              X509_set_pubkey(out->x509_, out->key_) == 1 &&
              X509_sign(out->x509_, out->key_, EVP_sha256()) != 0;
  if (!made) return nullptr;
  out->fingerprint_ = certificate_fingerprint(out->x509_, "sha-256");
  if (out->fingerprint_.empty()) return nullptr;
  return out;
}

DtlsCertificate::~DtlsCertificate() {
  X509_free(x509_);
  EVP_PKEY_free(key_);
}

DtlsSession::DtlsSession(std::shared_ptr<const DtlsCertificate> certificate, DtlsRole role,
                         std::string remote_fingerprint_algorithm, std::string remote_fingerprint,
                         DtlsOptions options)
    : certificate_(std::move(certificate)),
      role_(role),
      remote_algorithm_(std::move(remote_fingerprint_algorithm)),
      remote_fingerprint_(std::move(remote_fingerprint)),
      options_(options) {}

DtlsSession::~DtlsSession() {
  SSL_free(ssl_);
  SSL_CTX_free(context_);
}

void DtlsSession::fail(std::string message) {
  if (state_ == DtlsState::kFailed) return;
  state_ = DtlsState::kFailed;
  error_ = std::move(message);
  retransmit_at_.reset();
}

bool DtlsSession::fingerprint_matches(X509* certificate) const {
  std::string actual = certificate_fingerprint(certificate, remote_algorithm_);
  if (actual.empty() || actual.size() != remote_fingerprint_.size()) return false;
  return std::equal(actual.begin(), actual.end(), remote_fingerprint_.begin(), [](char a, char b) {
    return std::toupper(static_cast<unsigned char>(a)) ==
           std::toupper(static_cast<unsigned char>(b));
  });
}

int DtlsSession::verify_callback(int, X509_STORE_CTX* store) {
  // The certificate is self-signed: its only authentication is the fingerprint from the
  // signalled SDP (RFC 8122 section 5), checked on the peer's own certificate at depth 0.
  if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* self = static_cast<DtlsSession*>(SSL_get_app_data(ssl));
  if (self->fingerprint_matches(X509_STORE_CTX_get_current_cert(store))) return 1;
  self->fingerprint_mismatch_ = true;
  return 0;
}

void DtlsSession::start(Instant now) {
  if (state_ != DtlsState::kNew) return;
  state_ = DtlsState::kConnecting;
  if (certificate_ == nullptr) return fail("DTLS certificate missing");
  context_ = SSL_CTX_new(DTLS_method());
  if (context_ == nullptr) return fail(openssl_error("DTLS context"));
  SSL_CTX_set_min_proto_version(context_, DTLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(context_, DTLS1_2_VERSION);
  SSL_CTX_set_options(context_, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_TICKET);
  SSL_CTX_set_read_ahead(context_, 1);
  if (SSL_CTX_use_certificate(context_, certificate_->x509()) != 1 ||
      SSL_CTX_use_PrivateKey(context_, certificate_->key()) != 1 ||
      SSL_CTX_set_cipher_list(context_, kCipherList) != 1 ||
      SSL_CTX_set_tlsext_use_srtp(context_, kSrtpProfiles) != 0) {
    return fail(openssl_error("DTLS configuration"));
  }
  SSL_CTX_set_verify(context_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                     &DtlsSession::verify_callback);
  ssl_ = SSL_new(context_);
  if (ssl_ == nullptr) return fail(openssl_error("DTLS session"));
  SSL_set_app_data(ssl_, this);
  read_bio_ = BIO_new(BIO_s_mem());
  write_bio_ = BIO_new(BIO_s_mem());
  BIO_set_mem_eof_return(read_bio_, -1);
  SSL_set_bio(ssl_, read_bio_, write_bio_);
  DTLS_set_link_mtu(ssl_, kDtlsMtu);
  DTLS_set_timer_cb(ssl_, &timer_callback);
  if (role_ == DtlsRole::kClient) {
    SSL_set_connect_state(ssl_);
  } else {
    SSL_set_accept_state(ssl_);
  }
  retransmit_interval_ = kDtlsInitialRetransmit;
  after_handshake_step(now);
}

void DtlsSession::after_handshake_step(Instant now) {
  int result = SSL_do_handshake(ssl_);
  if (result == 1) {
    collect_output(true, now);
    state_ = DtlsState::kConnected;
    retransmit_at_.reset();
    read_records();
    take_over_records();
    return;
  }
  int error = SSL_get_error(ssl_, result);
  if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
    collect_output(true, now);
    return;
  }
  collect_output(true, now);  // an alert, if OpenSSL wrote one
  if (fingerprint_mismatch_) return fail("DTLS fingerprint mismatch");
  fail(openssl_error("DTLS handshake failed"));
}

void DtlsSession::take_over_records() {
  if (!options_.own_record_layer || state_ != DtlsState::kConnected) return;
  records_ = detail::DtlsRecordCipher::from_session(ssl_, next_write_sequence_);
}

void DtlsSession::note_written_sequences(std::span<const uint8_t> bytes) {
  size_t at = 0;
  while (auto header = detail::read_record_header(bytes.subspan(at))) {
    if (header->epoch != 0)
      next_write_sequence_ = std::max(next_write_sequence_, header->sequence + 1);
    at += kDtlsRecordHeaderSize + header->length;
    if (at >= bytes.size()) break;
  }
}

void DtlsSession::collect_output(bool handshake_flight, Instant now) {
  size_t pending = BIO_ctrl_pending(write_bio_);
  if (pending > 0 && records_) {
    // OpenSSL would number these records after the handshake, as ours are numbered: a nonce
    // repeated under the same key. Only alerts and retransmissions are written here, and
    // neither is needed (the final flight is replayed from flight_).
    (void)BIO_reset(write_bio_);
    pending = 0;
  }
  if (pending > 0) {
    Bytes bytes(pending);
    int read = BIO_read(write_bio_, bytes.data(), static_cast<int>(pending));
    bytes.resize(read > 0 ? static_cast<size_t>(read) : 0);
    note_written_sequences(bytes);
    std::vector<Bytes> datagrams;
    split_records(bytes, datagrams);
    if (handshake_flight && !datagrams.empty()) {
      flight_ = datagrams;
      retransmit_interval_ = kDtlsInitialRetransmit;
      retransmits_ = 0;
      retransmit_at_.reset();
    }
    for (auto& d : datagrams)
      outgoing_.push_back(std::move(d));
  }
  if (!handshake_flight || state_ == DtlsState::kFailed) return;
  // OpenSSL arms its timer while it waits for the peer's next flight; that is when ours runs.
  timeval remaining{};
  if (DTLSv1_get_timeout(ssl_, &remaining) == 1) {
    if (!retransmit_at_) retransmit_at_ = now + retransmit_interval_;
  } else {
    retransmit_at_.reset();
  }
}

void DtlsSession::read_records() {
  uint8_t buffer[16384];
  for (;;) {
    int result = SSL_read(ssl_, buffer, sizeof buffer);
    if (result > 0) {
      Plaintext& slot = next_plaintext();
      slot.bytes.assign(buffer, buffer + result);
      slot.view = slot.bytes;
      continue;
    }
    int error = SSL_get_error(ssl_, result);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) break;
    if (error == SSL_ERROR_ZERO_RETURN) {
      state_ = DtlsState::kClosed;
      retransmit_at_.reset();
      break;
    }
    fail(openssl_error("DTLS read failed"));
    break;
  }
  collect_output(false, Instant{});
}

Bytes DtlsSession::open_records(std::span<const uint8_t> datagram, uint8_t* writable) {
  Bytes rest;
  size_t at = 0;
  while (at < datagram.size()) {
    auto header = detail::read_record_header(datagram.subspan(at));
    size_t end = header ? at + kDtlsRecordHeaderSize + header->length : datagram.size();
    if (!header || end > datagram.size()) {
      rest.insert(rest.end(), datagram.begin() + static_cast<std::ptrdiff_t>(at), datagram.end());
      break;
    }
    auto record = datagram.subspan(at, end - at);
    if (header->type == detail::kDtlsContentApplicationData && header->epoch == records_->epoch()) {
      // Opened where it lies when the caller allows, else in a buffer that earlier records
      // used: no allocation either way. RFC 6347 4.1.2.7: a record that fails authentication or
      // repeats is dropped silently.
      Plaintext& slot = next_plaintext();
      std::optional<std::span<uint8_t>> plaintext;
      if (writable != nullptr) {
        plaintext = records_->open_in_place(std::span(writable + at, record.size()));
      } else {
        slot.bytes.assign(record.begin(), record.end());
        plaintext = records_->open_in_place(slot.bytes);
      }
      if (plaintext && !plaintext->empty()) {
        slot.view = *plaintext;
      } else {
        --plaintext_count_;
      }
    } else {
      rest.insert(rest.end(), record.begin(), record.end());
    }
    at = end;
  }
  return rest;
}

void DtlsSession::handle_datagram(Instant now, std::span<const uint8_t> datagram) {
  receive(now, datagram, nullptr);
}

void DtlsSession::handle_datagram_in_place(Instant now, std::span<uint8_t> datagram) {
  receive(now, datagram, datagram.data());
}

void DtlsSession::receive(Instant now, std::span<const uint8_t> datagram, uint8_t* writable) {
  if (state_ != DtlsState::kConnecting && state_ != DtlsState::kConnected) return;
  if (datagram.empty()) return;
  Bytes rest;
  if (records_) {
    rest = open_records(datagram, writable);
    if (rest.empty()) return;
    datagram = rest;
  }
  BIO_write(read_bio_, datagram.data(), static_cast<int>(datagram.size()));
  if (state_ == DtlsState::kConnecting) {
    after_handshake_step(now);
  } else {
    // RFC 6347 4.2.4: a server that sees the client's final flight again has lost its own final
    // flight; it sends it again. The copy is a byte-for-byte replay of records the client has
    // not received.
    uint8_t first = datagram[0];
    if (role_ == DtlsRole::kServer && !flight_.empty() &&
        (first == kContentHandshake || first == kContentChangeCipherSpec) &&
        final_flight_replays_ < kDtlsMaxFinalFlightReplays) {
      ++final_flight_replays_;
      for (const auto& d : flight_)
        outgoing_.push_back(d);
    }
    read_records();
  }
  (void)BIO_reset(read_bio_);  // drop whatever a malformed datagram left behind
}

void DtlsSession::handle_timeout(Instant now) {
  if (state_ != DtlsState::kConnecting || !retransmit_at_ || now < *retransmit_at_) return;
  if (++retransmits_ > kDtlsMaxRetransmits) return fail("DTLS handshake timed out");
  for (const auto& d : flight_)
    outgoing_.push_back(d);
  retransmit_interval_ = std::min(retransmit_interval_ * 2, kDtlsMaxRetransmitInterval);
  retransmit_at_ = now + retransmit_interval_;
}

DtlsSession::Plaintext& DtlsSession::next_plaintext() {
  if (plaintext_next_ == plaintext_count_) plaintext_next_ = plaintext_count_ = 0;
  if (plaintext_count_ == plaintexts_.size()) plaintexts_.emplace_back();
  return plaintexts_[plaintext_count_++];
}

bool DtlsSession::seal_in_place(std::span<uint8_t> datagram) {
  if (state_ != DtlsState::kConnected || !records_) return false;
  assert(datagram.size() >= detail::kDtlsRecordPrefix + detail::kDtlsRecordSuffix &&
         datagram.size() <=
             detail::kDtlsRecordPrefix + detail::kDtlsMaxPlaintext + detail::kDtlsRecordSuffix);
  if (!records_->seal_in_place(detail::kDtlsContentApplicationData, datagram)) {
    fail("DTLS write failed: sequence numbers used up");
    return false;
  }
  return true;
}

bool DtlsSession::send(std::span<const uint8_t> data) {
  if (state_ != DtlsState::kConnected) return false;
  if (data.empty()) return true;
  if (records_) {
    // One record per datagram: the SCTP packets above are sized for that.
    for (size_t at = 0; at < data.size(); at += detail::kDtlsMaxPlaintext) {
      size_t n = std::min(detail::kDtlsMaxPlaintext, data.size() - at);
      Bytes datagram;
      datagram.reserve(kDtlsRecordHeaderSize + detail::kGcmExplicitNonceSize + n +
                       detail::kGcmTagSize);
      if (!records_->seal(detail::kDtlsContentApplicationData, data.subspan(at, n), datagram)) {
        fail("DTLS write failed: sequence numbers used up");
        return false;
      }
      outgoing_.push_back(std::move(datagram));
    }
    return true;
  }
  int result = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
  if (result <= 0) {
    fail(openssl_error("DTLS write failed"));
    return false;
  }
  size_t pending = BIO_ctrl_pending(write_bio_);
  Bytes bytes(pending);
  int read = BIO_read(write_bio_, bytes.data(), static_cast<int>(pending));
  if (read > 0) {
    bytes.resize(static_cast<size_t>(read));
    outgoing_.push_back(std::move(bytes));
  }
  return true;
}

void DtlsSession::close() {
  if (state_ == DtlsState::kConnected && records_) {
    // RFC 5246 7.2.1: close_notify, a warning-level alert.
    static constexpr uint8_t kCloseNotify[] = {1, 0};
    Bytes datagram;
    if (records_->seal(detail::kDtlsContentAlert, kCloseNotify, datagram))
      outgoing_.push_back(std::move(datagram));
  } else if (state_ == DtlsState::kConnected) {
    SSL_shutdown(ssl_);
    collect_output(false, Instant{});
  }
  if (state_ != DtlsState::kFailed) state_ = DtlsState::kClosed;
  retransmit_at_.reset();
}

std::optional<Bytes> DtlsSession::poll_datagram() {
  if (outgoing_.empty()) return std::nullopt;
  Bytes out = std::move(outgoing_.front());
  outgoing_.pop_front();
  return out;
}

std::optional<std::span<const uint8_t>> DtlsSession::poll_application_data() {
  if (plaintext_next_ == plaintext_count_) return std::nullopt;
  return plaintexts_[plaintext_next_++].view;
}

std::optional<Instant> DtlsSession::deadline() const {
  return retransmit_at_;
}

std::optional<SrtpKeyMaterial> DtlsSession::srtp_keys() const {
  if (state_ != DtlsState::kConnected) return std::nullopt;
  const SRTP_PROTECTION_PROFILE* profile = SSL_get_selected_srtp_profile(ssl_);
  if (profile == nullptr) return std::nullopt;
  size_t key_size = 16;
  size_t salt_size = 0;
  if (profile->id == SRTP_AES128_CM_SHA1_80) {
    salt_size = 14;
  } else if (profile->id == SRTP_AEAD_AES_128_GCM) {
    salt_size = 12;
  } else {
    return std::nullopt;
  }
  Bytes material(2 * (key_size + salt_size));
  if (SSL_export_keying_material(ssl_, material.data(), material.size(), kSrtpExporterLabel,
                                 sizeof kSrtpExporterLabel - 1, nullptr, 0, 0) != 1) {
    return std::nullopt;
  }
  // RFC 5764 4.2: client key, server key, client salt, server salt.
  auto slice = [&](size_t at, size_t n) {
    return Bytes(material.begin() + static_cast<std::ptrdiff_t>(at),
                 material.begin() + static_cast<std::ptrdiff_t>(at + n));
  };
  Bytes client_key = slice(0, key_size);
  Bytes server_key = slice(key_size, key_size);
  Bytes client_salt = slice(2 * key_size, salt_size);
  Bytes server_salt = slice(2 * key_size + salt_size, salt_size);
  SrtpKeyMaterial keys;
  keys.profile = static_cast<uint16_t>(profile->id);
  bool client = role_ == DtlsRole::kClient;
  keys.local_key = client ? client_key : server_key;
  keys.local_salt = client ? client_salt : server_salt;
  keys.remote_key = client ? server_key : client_key;
  keys.remote_salt = client ? server_salt : client_salt;
  return keys;
}

}  // namespace vornalith::rtc
