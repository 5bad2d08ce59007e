// SRTP and SRTCP (RFC 3711) for one direction pair, keyed from DTLS (RFC 5764), on libsrtp2:
// AES_CM_128_HMAC_SHA1_80 or AEAD_AES_128_GCM (RFC 7714), whichever DTLS negotiated. Packets are
// protected and unprotected in place. Not thread-safe; one engine owns it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "rtc/dtls_session.hpp"
#include "rtc/types.hpp"

namespace vornalith::rtc {

class SrtpContext {
 public:
  // Nothing when the profile is unknown or libsrtp2 refuses the keys.
  static std::unique_ptr<SrtpContext> create(const SrtpKeyMaterial& keys);
  ~SrtpContext();
  SrtpContext(const SrtpContext&) = delete;
  SrtpContext& operator=(const SrtpContext&) = delete;

  // Each returns false when the packet cannot be protected or fails authentication (or replays
  // one already seen); the packet is then to be dropped.
  [[nodiscard]] bool protect_rtp(Bytes& packet);
  [[nodiscard]] bool protect_rtcp(Bytes& packet);
  [[nodiscard]] bool unprotect_rtp(Bytes& packet);
  [[nodiscard]] bool unprotect_rtcp(Bytes& packet);

 private:
  struct Sessions;
  explicit SrtpContext(std::unique_ptr<Sessions> sessions);
  std::unique_ptr<Sessions> sessions_;
};

}  // namespace vornalith::rtc
