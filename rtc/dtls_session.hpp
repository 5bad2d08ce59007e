// DTLS 1.2 over OpenSSL memory BIOs, sans-IO: datagrams and time in, datagrams, decrypted records
// and a retransmission deadline out. One session per peer connection; not thread-safe.
//
// OpenSSL 3.0 times DTLS retransmission from the wall clock, which cannot follow the engine's
// time. The session therefore gives OpenSSL a timer it never reaches and keeps its own: it keeps
// the last flight it wrote and sends it again when its own deadline passes (RFC 6347 4.2.4), and
// as the server it answers a retransmitted final client flight with its own final flight.
//
// Once the handshake is over, application data and alerts of the AES-GCM suites are sealed and
// opened by the session itself (detail/dtls_records.hpp), numbered after the last record OpenSSL
// wrote; OpenSSL still reads whatever else arrives (a repeated final flight, alerts), and what it
// would write from then on is dropped, as its sequence numbers would repeat ours.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "rtc/detail/dtls_records.hpp"
#include "rtc/types.hpp"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;
typedef struct bio_st BIO;
typedef struct x509_store_ctx_st X509_STORE_CTX;

namespace vornalith::rtc {

// A self-signed ECDSA P-256 certificate and its key; one per engine, shared read-only.
class DtlsCertificate {
 public:
  // Null when OpenSSL could not make the key or the certificate.
  static std::shared_ptr<const DtlsCertificate> generate();
  ~DtlsCertificate();
  DtlsCertificate(const DtlsCertificate&) = delete;
  DtlsCertificate& operator=(const DtlsCertificate&) = delete;

  // "sha-256" fingerprint as SDP writes it: upper-case hex pairs joined by ':'.
  const std::string& fingerprint() const { return fingerprint_; }
  X509* x509() const { return x509_; }
  EVP_PKEY* key() const { return key_; }

 private:
  DtlsCertificate() = default;
  X509* x509_ = nullptr;
  EVP_PKEY* key_ = nullptr;
  std::string fingerprint_;
};

// Hex fingerprint ("AB:CD:...") of a certificate under a digest named as in SDP ("sha-256");
// empty for an unknown digest.
std::string certificate_fingerprint(X509* certificate, std::string_view algorithm);

enum class DtlsRole : uint8_t { kClient, kServer };
enum class DtlsState : uint8_t { kNew, kConnecting, kConnected, kClosed, kFailed };

// Choices that tests vary; the defaults are what the engine uses.
struct DtlsOptions {
  // Protect records after the handshake ourselves (AES-GCM suites); otherwise OpenSSL does.
  bool own_record_layer = true;
};

// Keys for SRTP from RFC 5764 section 4.2, already split into this side's and the peer's.
struct SrtpKeyMaterial {
  uint16_t profile = 0;  // SRTP_AES128_CM_SHA1_80 = 1, SRTP_AEAD_AES_128_GCM = 7 (RFC 7714)
  Bytes local_key, local_salt, remote_key, remote_salt;
};

class DtlsSession {
 public:
  // The remote fingerprint is checked against the peer's certificate during the handshake; a
  // mismatch fails the handshake (RFC 8122 section 5).
  DtlsSession(std::shared_ptr<const DtlsCertificate> certificate, DtlsRole role,
              std::string remote_fingerprint_algorithm, std::string remote_fingerprint,
              DtlsOptions options = {});
  ~DtlsSession();
  DtlsSession(const DtlsSession&) = delete;
  DtlsSession& operator=(const DtlsSession&) = delete;

  // Begins the handshake; the client writes its first flight.
  void start(Instant now);
  // One received DTLS datagram. Decrypted application records become available through
  // poll_application_data().
  void handle_datagram(Instant now, std::span<const uint8_t> datagram);
  // The same for a datagram the session may overwrite: application records are opened where
  // they lie, without a copy, and poll_application_data() gives views into `datagram`; take
  // them before its bytes change.
  void handle_datagram_in_place(Instant now, std::span<uint8_t> datagram);
  void handle_timeout(Instant now);
  // Encrypts one application record; false unless connected.
  bool send(std::span<const uint8_t> data);
  // Seals one application record in place, while own_record_layer(): `datagram` holds the
  // plaintext at [detail::kDtlsRecordPrefix, size - detail::kDtlsRecordSuffix) (at most
  // detail::kDtlsMaxPlaintext bytes) and is then the datagram to send as it is; nothing is
  // queued. False unless connected, or once the sequence numbers are used up (the session
  // fails).
  bool seal_in_place(std::span<uint8_t> datagram);
  // Sends close_notify; the session is closed afterwards.
  void close();

  std::optional<Bytes> poll_datagram();
  // The next decrypted application record; valid until the session is called again (and, for
  // one opened in place, while its datagram's bytes stay as they are).
  std::optional<std::span<const uint8_t>> poll_application_data();
  std::optional<Instant> deadline() const;

  DtlsRole role() const { return role_; }
  // Whether records are protected by the session itself (see the top of this file).
  bool own_record_layer() const { return records_ != nullptr; }
  DtlsState state() const { return state_; }
  const std::string& error() const { return error_; }
  std::optional<SrtpKeyMaterial> srtp_keys() const;

 private:
  void fail(std::string message);
  void after_handshake_step(Instant now);
  void read_records();
  void take_over_records();
  // `writable`: the datagram's bytes when they may be overwritten, else null.
  void receive(Instant now, std::span<const uint8_t> datagram, uint8_t* writable);
  // Opens the application-data records of `datagram` ourselves (in place at `writable` unless
  // null); returns the other records, which are OpenSSL's.
  Bytes open_records(std::span<const uint8_t> datagram, uint8_t* writable);
  void note_written_sequences(std::span<const uint8_t> bytes);
  void collect_output(bool handshake_flight, Instant now);
  bool fingerprint_matches(X509* certificate) const;
  static int verify_callback(int preverified, X509_STORE_CTX* store);

  std::shared_ptr<const DtlsCertificate> certificate_;
  DtlsRole role_;
  std::string remote_algorithm_;
  std::string remote_fingerprint_;
  DtlsOptions options_;
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* read_bio_ = nullptr;   // owned by ssl_
  BIO* write_bio_ = nullptr;  // owned by ssl_
  DtlsState state_ = DtlsState::kNew;
  std::string error_;

  // A decrypted application record: `view`, into `bytes` or into a datagram opened in place.
  struct Plaintext {
    Bytes bytes;
    std::span<const uint8_t> view;
  };
  // The next free slot for a received record, reusing the buffers of records already polled.
  Plaintext& next_plaintext();

  std::deque<Bytes> outgoing_;
  // Records received and not yet polled are [plaintext_next_, plaintext_count_); the slots
  // beyond keep their buffers for later records.
  std::vector<Plaintext> plaintexts_;
  size_t plaintext_next_ = 0;
  size_t plaintext_count_ = 0;
  std::vector<Bytes> flight_;  // last handshake flight written, for retransmission
  std::optional<Instant> retransmit_at_;
  Duration retransmit_interval_{};
  int retransmits_ = 0;
  int final_flight_replays_ = 0;
  bool fingerprint_mismatch_ = false;
  std::unique_ptr<detail::DtlsRecordCipher> records_;
  // The next sequence number after every record OpenSSL wrote in the handshake's keys' epoch.
  uint64_t next_write_sequence_ = 0;
};

}  // namespace vornalith::rtc
