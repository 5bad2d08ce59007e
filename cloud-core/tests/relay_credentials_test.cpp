#include "cloud-core/relay_credentials.hpp"

#include <gtest/gtest.h>

#include "proto/json/codec.hpp"

namespace vornalith::cloud {
namespace relay_credentials_test {

constexpr std::int64_t kT = 1'700'000'000;

struct FixedRelay : IceServerSource {
  std::array<std::uint8_t, 32> secret{};
  std::optional<std::uint16_t> tls_port;
  std::vector<IceServer> stun() const override { return {IceServer{{"stun:cloud.example:3478"}}}; }
  IceServer turn(std::string_view username) const override {
    return turn_entry(secret, "cloud.example", 3478, tls_port, username);
  }
};

TEST(RelayCredentials, UsernameFields) {
  struct Case {
    std::optional<std::int64_t> expires;
    std::string username;
  };
  for (const auto& tc : std::vector<Case>{
           {std::nullopt, std::to_string(kT + 86'400) + ":id1:tag:0"},
           {kT + 3'600, std::to_string(kT + 3'600) + ":id1:tag:" + std::to_string(kT + 3'600)},
           {kT + 100'000, std::to_string(kT + 86'400) + ":id1:tag:" + std::to_string(kT + 100'000)},
       })
    EXPECT_EQ(relay_username({"id1", "tag", tc.expires}, kT), tc.username);
}

TEST(RelayCredentials, IceServers) {
  FixedRelay relay;
  auto servers = ice_servers(relay, {"id1", "tag", std::nullopt}, kT);
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(json::to_string(servers[0]), R"({"urls":["stun:cloud.example:3478"]})");
  EXPECT_EQ(servers[1].urls, (std::vector<std::string>{"turn:cloud.example:3478?transport=udp",
                                                       "turn:cloud.example:3478?transport=tcp"}));
  ASSERT_TRUE(servers[1].credential);
  EXPECT_EQ(servers[1].credential->size(), 28u);
  EXPECT_EQ(servers[1].credential->back(), '=');
  // The same second gives the same entry; another secret another password.
  EXPECT_EQ(ice_servers(relay, {"id1", "tag", std::nullopt}, kT), servers);
  relay.secret[0] = 1;
  EXPECT_NE(ice_servers(relay, {"id1", "tag", std::nullopt}, kT)[1].credential,
            servers[1].credential);

  relay.tls_port = 5349;
  auto with_tls = ice_servers(relay, {"id1", "tag", std::nullopt}, kT);
  ASSERT_EQ(with_tls[1].urls.size(), 3u);
  EXPECT_EQ(with_tls[1].urls[2], "turns:cloud.example:5349?transport=tcp");
}

TEST(RelayCredentials, PasswordIsHmacSha1InBase64) {
  // RFC 2202 test case 2: HMAC-SHA1("Jefe", "what do ya want for nothing?").
  std::string key = "Jefe";
  auto secret = std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size());
  EXPECT_EQ(turn::password(secret, "what do ya want for nothing?"), "7/zfauXrL6LSdBbV8YTfnCWafHk=");
}

}  // namespace relay_credentials_test
}  // namespace vornalith::cloud
