// The relay on loopback against coturn's own client programs, and the stream limits.
#include <gtest/gtest.h>

#include <regex>

#include "cloud/tests/relay_support.hpp"

namespace vornalith::cloud {
namespace turn_listeners_test {

using testing::LoopbackRelay;
using testing::run_command;

class TurnListeners : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(relay_.start("turn-listeners"), ""); }
  static void TearDownTestSuite() { relay_.stop(); }

  static std::string uclient(const std::string& flags, const IceServer& credential,
                             std::uint16_t port) {
    return "turnutils_uclient " + flags + " -u '" + *credential.username + "' -w '" +
           *credential.credential + "' -p " + std::to_string(port) + " 127.0.0.1";
  }

  static inline LoopbackRelay relay_;
};

TEST_F(TurnListeners, StunClientLearnsItsAddress) {
  auto ran = run_command("turnutils_stunclient -p " + std::to_string(relay_.port()) + " 127.0.0.1");
  EXPECT_EQ(ran.status, 0) << ran.output;
  EXPECT_NE(ran.output.find("UDP reflexive addr: 127.0.0.1:"), std::string::npos) << ran.output;
}

// Two clients relaying to each other through their allocations, over each transport, with
// ChannelData and with Send indications: every message sent comes back.
TEST_F(TurnListeners, UclientRelaysBetweenItsAllocations) {
  struct Case {
    const char* name;
    std::string flags;
    bool tls;
  };
  // coturn's client draws channel numbers from RFC 5766's 0x4000-0x7FFF, of which this relay
  // binds only RFC 8656's 0x4000-0x4FFF, so it relays with Send indications here; ChannelData is
  // what the sessions of peer/ use through the relay.
  for (const Case& c :
       {Case{"udp", "-s", false}, Case{"tcp", "-t -s", false}, Case{"tls", "-t -S -s", true}}) {
    SCOPED_TRACE(c.name);
    auto credential = relay_.credential("tok-" + std::string(c.name), "00000000000000aa");
    auto ran = run_command(uclient("-y -m 2 -n 30 -l 180 -z 5 " + c.flags, credential,
                                   c.tls ? relay_.tls_port() : relay_.port()));
    EXPECT_EQ(ran.status, 0) << ran.output;
    std::smatch totals;
    std::regex pattern("tot_send_msgs=([0-9]+), tot_recv_msgs=([0-9]+)\n");
    std::string last;
    for (auto it = std::sregex_iterator(ran.output.begin(), ran.output.end(), pattern);
         it != std::sregex_iterator(); ++it)
      last = (*it)[1].str() + "/" + (*it)[2].str();
    EXPECT_EQ(last, "120/120") << ran.output;
    EXPECT_NE(ran.output.find("Total lost packets 0 "), std::string::npos) << ran.output;
  }
  // Stream connections end with their clients, and their allocations with them.
  EXPECT_TRUE(testing::eventually([] { return relay_.streams() == 0; }));
}

TEST_F(TurnListeners, UclientRefusals) {
  struct Case {
    const char* name;
    std::string flags;
    bool wrong_password;
    std::string expected;
  };
  for (const Case& c :
       {Case{"tcp relaying", "-T", false, "442"},
        Case{"wrong password", "-y -s", true, "Cannot complete Allocation"},
        Case{"channel numbers past 0x4FFF", "-y -m 4", false, "channel bind: error 400"},
        Case{"past the allocation quota", "-y -c -s -m 65", false, "486"}}) {
    SCOPED_TRACE(c.name);
    auto credential = relay_.credential("refused-" + std::string(c.name), "00000000000000bb");
    if (c.wrong_password) credential.credential = "not-the-password";
    auto ran = run_command(uclient(c.flags + " -n 1", credential, relay_.port()), 30);
    EXPECT_NE(ran.output.find(c.expected), std::string::npos) << ran.output;
  }
}

}  // namespace turn_listeners_test
}  // namespace vornalith::cloud
