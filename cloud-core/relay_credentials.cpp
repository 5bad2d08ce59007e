#include "cloud-core/relay_credentials.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>

namespace vornalith::cloud {

std::string turn::password(std::span<const std::uint8_t> secret, std::string_view username) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int mac_size = 0;
  HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(username.data()), username.size(), mac.data(),
       &mac_size);
  std::array<unsigned char, 32> text{};  // 4 * ceil(20 / 3) + NUL
  int n = EVP_EncodeBlock(text.data(), mac.data(), static_cast<int>(mac_size));
  return std::string(reinterpret_cast<const char*>(text.data()), static_cast<std::size_t>(n));
}

std::string relay_username(const CredentialHolder& holder, std::int64_t now) {
  std::int64_t expiry = now + kRelayCredentialSeconds;
  if (holder.expires) expiry = std::min(expiry, *holder.expires);
  return std::to_string(expiry) + ":" + holder.token_id + ":" + holder.account_tag + ":" +
         std::to_string(holder.expires.value_or(0));
}

std::vector<IceServer> ice_servers(const IceServerSource& relay, const CredentialHolder& holder,
                                   std::int64_t now) {
  std::vector<IceServer> servers = relay.stun();
  servers.push_back(relay.turn(relay_username(holder, now)));
  return servers;
}

IceServer turn_entry(std::span<const std::uint8_t> secret, std::string_view host,
                     std::uint16_t port, std::optional<std::uint16_t> tls_port,
                     std::string_view username) {
  std::string hp = std::string(host) + ":" + std::to_string(port);
  IceServer entry;
  entry.urls = {"turn:" + hp + "?transport=udp", "turn:" + hp + "?transport=tcp"};
  if (tls_port)
    entry.urls.push_back("turns:" + std::string(host) + ":" + std::to_string(*tls_port) +
                         "?transport=tcp");
  entry.username = std::string(username);
  entry.credential = turn::password(secret, username);
  return entry;
}

}  // namespace vornalith::cloud
