// Relay credentials and the ICE servers a signalling connection receives.
//
// Credentials are stateless: the TURN username carries its own expiry, the token id, the account
// tag and the token's own expiry; the password is an HMAC of the username keyed with a secret that
// the running relay drew at start-up, so the relay checks a credential from its text alone and a
// restart invalidates every credential issued before it. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "proto/records.hpp"

namespace vornalith::cloud {

inline constexpr std::int64_t kRelayCredentialSeconds = 86'400;

namespace turn {

// Standard base64 of HMAC-SHA1(secret, username): always 28 characters.
std::string password(std::span<const std::uint8_t> secret, std::string_view username);

}  // namespace turn

// Where the ICE servers' entries come from: the relay's STUN and TURN addresses and its
// password for a credential.
class IceServerSource {
 public:
  virtual ~IceServerSource() = default;
  // One entry, "stun:<host>:<port>", without username or credential.
  virtual std::vector<IceServer> stun() const = 0;
  // The TURN entry for a username: its password and the relay's URLs.
  virtual IceServer turn(std::string_view username) const = 0;
};

// What a credential is issued for: a token's id, the tag of its account and its own expiry.
struct CredentialHolder {
  std::string token_id;
  std::string account_tag;  // 16 lower-case hexadecimal characters
  std::optional<std::int64_t> expires;
};

// "<expiry>:<token id>:<account tag>:<token expiry or 0>", the expiry being a day from `now` or the
// token's own expiry when that comes first.
std::string relay_username(const CredentialHolder& holder, std::int64_t now);

// The STUN entry, then the TURN entry for the holder.
std::vector<IceServer> ice_servers(const IceServerSource& relay, const CredentialHolder& holder,
                                   std::int64_t now);

// The relay's URLs and the TURN entry built from them; `Relay::turn` of the real relay.
IceServer turn_entry(std::span<const std::uint8_t> secret, std::string_view host,
                     std::uint16_t port, std::optional<std::uint16_t> tls_port,
                     std::string_view username);

}  // namespace vornalith::cloud
