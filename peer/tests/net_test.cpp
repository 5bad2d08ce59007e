// Which host addresses a session binds and which "stun:" URLs it resolves.
#include <gtest/gtest.h>

#include "peer/net.hpp"

namespace vornalith::peer {
namespace {

constexpr std::uint32_t ip(int a, int b, int c, int d) {
  return (std::uint32_t(a) << 24) | (b << 16) | (c << 8) | d;
}

TEST(Net, HostAddressesInNumericOrderWithLoopbackOnce) {
  struct Case {
    std::vector<std::uint32_t> interfaces, bound;
  };
  for (const Case& c : {
           Case{{}, {ip(127, 0, 0, 1)}},
           Case{{ip(192, 168, 1, 20), ip(10, 0, 0, 5), ip(127, 0, 0, 1)},
                {ip(10, 0, 0, 5), ip(127, 0, 0, 1), ip(192, 168, 1, 20)}},
           Case{{ip(127, 0, 0, 2), ip(10, 0, 0, 5), ip(10, 0, 0, 5)},
                {ip(10, 0, 0, 5), ip(127, 0, 0, 1)}},
       }) {
    EXPECT_EQ(host_addresses(c.interfaces), c.bound);
  }
}

TEST(Net, StunUrlsNeedTheLowerCaseSchemeAndAtMostThirtyTwoStart) {
  IceServer server;
  server.urls = {"stun:", "STUN:a:1", "stun:b:2", "turn:c:3", "stun:d"};
  EXPECT_EQ(stun_targets({server}), (std::vector<std::string>{"", "b:2", "d"}));
  IceServer many;
  for (int i = 0; i < 40; ++i)
    many.urls.push_back("stun:h" + std::to_string(i) + ":1");
  auto targets = stun_targets({many});
  ASSERT_EQ(targets.size(), kMaxStunResolves);
  EXPECT_EQ(targets.back(), "h31:1");
}

}  // namespace
}  // namespace vornalith::peer
