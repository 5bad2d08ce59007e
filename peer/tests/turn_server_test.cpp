#include "peer/turn_server.hpp"

#include <gtest/gtest.h>

namespace vornalith::turn {
namespace {

TEST(TurnServer, ParsesUrls) {
  struct Case {
    const char* url;
    std::optional<Server> expected;
  } cases[] = {
      {"turn:192.0.2.1:3478?transport=tcp", Server{"192.0.2.1", "u", "p", 3478, Transport::Tcp}},
      {"turn:192.0.2.1", Server{"192.0.2.1", "u", "p", 3478, Transport::Udp}},
      {"turns:192.0.2.1?transport=udp", Server{"192.0.2.1", "u", "p", 5349, Transport::Tls}},
      {"turn:192.0.2.1:x", Server{"192.0.2.1", "u", "p", 3478, Transport::Udp}},
      {"turn:192.0.2.1:", Server{"192.0.2.1", "u", "p", 3478, Transport::Udp}},
      {"turn:192.0.2.1:65536", Server{"192.0.2.1", "u", "p", 3478, Transport::Udp}},
      {"turn:192.0.2.1:+3479", Server{"192.0.2.1", "u", "p", 3479, Transport::Udp}},
      {"turn:192.0.2.1:++3479", Server{"192.0.2.1", "u", "p", 3478, Transport::Udp}},
      {"turn:relay.example:1?foo=1&transport=tcp&bar=2",
       Server{"relay.example", "u", "p", 1, Transport::Tcp}},
      {"turn:192.0.2.1?transport=TCP", Server{"192.0.2.1", "u", "p", 3478, Transport::Udp}},
      {"turns:relay.example:443", Server{"relay.example", "u", "p", 443, Transport::Tls}},
      {"TURN:192.0.2.1", std::nullopt},
      {"stun:192.0.2.1:3478", std::nullopt},
      {"192.0.2.1", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Server::parse(c.url, "u", "p"), c.expected) << c.url;
  }
}

TEST(TurnServer, KeepsCredentialsUnchanged) {
  auto server = Server::parse("turn:h", " 1700000000:tok ", "a+b/c==");
  ASSERT_TRUE(server);
  EXPECT_EQ(server->username, " 1700000000:tok ");
  EXPECT_EQ(server->credential, "a+b/c==");
}

}  // namespace
}  // namespace vornalith::turn
