#include "rtc/srtp_context.hpp"

#include <nss.h>
#include <srtp2/srtp.h>

#include <cstring>
#include <mutex>

namespace vornalith::rtc {

namespace {

// RFC 3711 3.3.2: a replay window of 64 at least; retransmissions of a burst of NACKed packets
// arrive well behind the newest sequence number, so the window is wide.
constexpr unsigned long kReplayWindow = 1024;
constexpr uint16_t kProfileAesCm128HmacSha1_80 = 1;
constexpr uint16_t kProfileAeadAes128Gcm = 7;

bool srtp_ready() {
  static const bool ready = [] {
    // Debian's libsrtp2 does its crypto with NSS and opens an NSS context for every cipher it
    // makes (srtp_init's self-tests alone make dozens); closing the last context shuts NSS down,
    // so each cipher loaded and unloaded NSS's softoken again: tens to hundreds of milliseconds
    // between the DTLS handshake's last flights. One context held for the process keeps NSS up.
    static NSSInitContext* const kept =
        NSS_InitContext("", "", "", "", nullptr,
                        NSS_INIT_READONLY | NSS_INIT_NOCERTDB | NSS_INIT_NOMODDB |
                            NSS_INIT_FORCEOPEN | NSS_INIT_NOROOTINIT | NSS_INIT_OPTIMIZESPACE);
    (void)kept;  // null when NSS would not start: libsrtp2 then opens its own contexts, as before
    // libsrtp2 keeps process-wide tables that srtp_init fills once.
    return srtp_init() == srtp_err_status_ok;
  }();
  return ready;
}

}  // namespace

struct SrtpContext::Sessions {
  srtp_t outbound = nullptr;
  srtp_t inbound = nullptr;
  ~Sessions() {
    if (outbound) srtp_dealloc(outbound);
    if (inbound) srtp_dealloc(inbound);
  }
};

SrtpContext::SrtpContext(std::unique_ptr<Sessions> sessions) : sessions_(std::move(sessions)) {}
SrtpContext::~SrtpContext() = default;

std::unique_ptr<SrtpContext> SrtpContext::create(const SrtpKeyMaterial& keys) {
  if (!srtp_ready()) return nullptr;
  auto sessions = std::make_unique<Sessions>();
  auto make = [&](const Bytes& key, const Bytes& salt, bool outbound, srtp_t& out) {
    srtp_policy_t policy;
    std::memset(&policy, 0, sizeof policy);
    if (keys.profile == kProfileAesCm128HmacSha1_80) {
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
    } else if (keys.profile == kProfileAeadAes128Gcm) {
      srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
      srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
    } else {
      return false;
    }
    Bytes master = key;
    master.insert(master.end(), salt.begin(), salt.end());
    policy.key = master.data();
    policy.ssrc.type = outbound ? ssrc_any_outbound : ssrc_any_inbound;
    policy.window_size = kReplayWindow;
    // A NACKed packet on a line without RTX goes out again unchanged, same sequence number.
    policy.allow_repeat_tx = outbound ? 1 : 0;
    policy.next = nullptr;
    return srtp_create(&out, &policy) == srtp_err_status_ok;
  };
  if (!make(keys.local_key, keys.local_salt, true, sessions->outbound) ||
      !make(keys.remote_key, keys.remote_salt, false, sessions->inbound)) {
    return nullptr;
  }
  return std::unique_ptr<SrtpContext>(new SrtpContext(std::move(sessions)));
}

namespace {

template <typename F>
bool transform(Bytes& packet, bool grow, F f) {
  if (packet.size() > static_cast<size_t>(INT32_MAX) - SRTP_MAX_TRAILER_LEN) return false;
  int length = static_cast<int>(packet.size());
  if (grow) packet.resize(packet.size() + SRTP_MAX_TRAILER_LEN);
  if (f(packet.data(), &length) != srtp_err_status_ok) {
    if (grow) packet.resize(packet.size() - SRTP_MAX_TRAILER_LEN);
    return false;
  }
  packet.resize(static_cast<size_t>(length));
  return true;
}

}  // namespace

bool SrtpContext::protect_rtp(Bytes& packet) {
  return transform(packet, true,
                   [&](void* p, int* n) { return srtp_protect(sessions_->outbound, p, n); });
}

bool SrtpContext::protect_rtcp(Bytes& packet) {
  return transform(packet, true,
                   [&](void* p, int* n) { return srtp_protect_rtcp(sessions_->outbound, p, n); });
}

bool SrtpContext::unprotect_rtp(Bytes& packet) {
  return transform(packet, false,
                   [&](void* p, int* n) { return srtp_unprotect(sessions_->inbound, p, n); });
}

bool SrtpContext::unprotect_rtcp(Bytes& packet) {
  return transform(packet, false,
                   [&](void* p, int* n) { return srtp_unprotect_rtcp(sessions_->inbound, p, n); });
}

}  // namespace vornalith::rtc
