// The relay on loopback against coturn's own client programs, with the credentials that a real
// "/signal" connection hands out, and the stream limits.
#include <gtest/gtest.h>

#include <regex>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "cloud/tests/relay_support.hpp"
#include "cloud/tests/signal_front_support.hpp"
#include "peer/signaling.hpp"
#include "rt/select.hpp"

namespace vornalith::cloud {
namespace turn_listeners_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::LoopbackRelay;
using testing::run_command;

class TurnListeners : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(relay_.start("turn-listeners"), "");
    front_ = new testing::SignalFront();
    front_->start(relay_.relay());
  }
  static void TearDownTestSuite() {
    delete front_;
    front_ = nullptr;
    relay_.stop();
  }

  // The relay's entry of the "ice_servers" that open a "/signal" connection of a fresh controller
  // token, as the cloud hands them out.
  static IceServer signalled_relay(const std::string& token_id) {
    front_->add_token(token_id, testing::make_token(token_id, Kind::controller));
    rt::Runtime client(1);
    return client.block_on(rt::with_timeout(
        [](std::string url, std::string bearer) -> asio::awaitable<IceServer> {
          auto link = co_await peer::signal::connect(url, bearer);
          if (!link.ok()) co_return IceServer{};
          auto first = co_await link.value().receiver.recv();
          if (!first || !std::holds_alternative<signalling::IceServers>(*first))
            co_return IceServer{};
          const auto& servers = std::get<signalling::IceServers>(*first).servers;
          co_return servers.size() == 2 ? servers[1] : IceServer{};
        }(front_->url(), token_id),
        30s));
  }

  // The port of the relay's URL for this scheme and transport ("turn:host:port?transport=udp").
  static std::string port_of(const IceServer& relay, const std::string& scheme,
                             const std::string& transport) {
    std::regex pattern("^" + scheme + ":[^:]+:([0-9]+)\\?transport=" + transport + "$");
    for (const auto& url : relay.urls) {
      std::smatch m;
      if (std::regex_match(url, m, pattern)) return m[1].str();
    }
    return "";
  }

  static std::string uclient(const std::string& flags, const IceServer& credential,
                             const std::string& port) {
    return "turnutils_uclient " + flags + " -u '" + credential.username.value_or("") + "' -w '" +
           credential.credential.value_or("") + "' -p " + port + " 127.0.0.1";
  }

  static inline LoopbackRelay relay_;
  static inline testing::SignalFront* front_ = nullptr;
};

TEST_F(TurnListeners, StunClientLearnsItsAddress) {
  auto ran = run_command("turnutils_stunclient -p " + std::to_string(relay_.port()) + " 127.0.0.1");
  EXPECT_EQ(ran.status, 0) << ran.output;
  EXPECT_NE(ran.output.find("UDP reflexive addr: 127.0.0.1:"), std::string::npos) << ran.output;
}

// Two clients relaying to each other through their allocations, over each transport of the
// signalled URLs, with Send indications: every message sent comes back.
TEST_F(TurnListeners, UclientRelaysBetweenItsAllocations) {
  struct Case {
    const char* name;
    std::string flags;
    std::string scheme, transport;
  };
  // coturn's client draws channel numbers from RFC 5766's 0x4000-0x7FFF, of which this relay
  // binds only RFC 8656's 0x4000-0x4FFF, so it relays with Send indications here; ChannelData is
  // what the sessions of peer/ use through the relay.
  for (const Case& c : {Case{"udp", "-s", "turn", "udp"}, Case{"tcp", "-t -s", "turn", "tcp"},
                        Case{"tls", "-t -S -s", "turns", "tcp"}}) {
    SCOPED_TRACE(c.name);
    const IceServer relay = signalled_relay("tok-" + std::string(c.name));
    const std::string port = port_of(relay, c.scheme, c.transport);
    ASSERT_NE(port, "") << ::testing::PrintToString(relay.urls);
    auto ran = run_command(uclient("-y -m 2 -n 30 -l 180 -z 5 " + c.flags, relay, port));
    EXPECT_EQ(ran.status, 0) << ran.output;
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

// Each refusal as coturn's client meets it, and what the refused client leaves in the relay: a
// refused allocation nothing, one past the quota nothing beyond the quota.
TEST_F(TurnListeners, UclientRefusals) {
  struct Case {
    const char* name;
    std::string flags;
    bool wrong_password;
    std::string expected;
    // Allocations the client leaves behind (UDP allocations stay until they expire).
    std::optional<std::size_t> left;
  };
  for (const Case& c :
       {Case{"tcp relaying", "-T", false, "error 442", 0},
        // The client does not print the 401 of the authenticated request, only its giving up.
        Case{"wrong password", "-y -s", true, "Cannot complete Allocation", 0},
        // Each client draws its channel number at random from 0x4000-0x7FFF: with sixteen of
        // them, one past 0x4FFF is all but certain (four could all draw low, one run in 256).
        Case{"channel numbers past 0x4FFF", "-y -m 16", false, "channel bind: error 400", {}},
        Case{"past the allocation quota", "-y -c -s -m 65", false, "error 486",
             cloud::turn::kAllocationsPerToken}}) {
    SCOPED_TRACE(c.name);
    IceServer relay = signalled_relay("refused-" + std::string(c.name));
    if (c.wrong_password) relay.credential = "not-the-password";
    const std::size_t before = relay_.allocations();
    auto ran = run_command(uclient(c.flags + " -n 1", relay, port_of(relay, "turn", "udp")), 30);
    EXPECT_NE(ran.output.find(c.expected), std::string::npos) << ran.output;
    if (c.left) {
      EXPECT_EQ(relay_.allocations() - before, *c.left);
    }
  }
  EXPECT_TRUE(testing::eventually([] { return relay_.streams() == 0; }));
}

// One address may hold 64 stream connections; a 65th is closed at once and the others stay
// served. Closing them leaves no stream counted.
TEST_F(TurnListeners, StreamsPerAddressAreLimited) {
  asio::io_context io;
  const asio::ip::tcp::endpoint relay(asio::ip::make_address("127.0.0.1"), relay_.port());
  std::vector<asio::ip::tcp::socket> held;
  for (std::size_t i = 0; i < turn::kMaxStreamsPerIp; ++i)
    held.emplace_back(io).connect(relay);
  ASSERT_TRUE(testing::eventually([] { return relay_.streams() == turn::kMaxStreamsPerIp; }))
      << relay_.streams();
  asio::ip::tcp::socket extra(io);
  extra.connect(relay);
  std::uint8_t byte = 0;
  boost::system::error_code ec;
  asio::read(extra, asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_EQ(relay_.streams(), turn::kMaxStreamsPerIp);

  // A held connection is still served: a STUN binding request gets its success response.
  const std::uint8_t binding[20] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42, 1,  2,
                                    3,    4,    5,    6,    7,    8,    9,    10,   11, 12};
  asio::write(held.front(), asio::buffer(binding));
  std::uint8_t header[20] = {};
  asio::read(held.front(), asio::buffer(header), ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(header[0], 0x01);
  EXPECT_EQ(header[1], 0x01);

  held.clear();
  extra.close();
  EXPECT_TRUE(testing::eventually([] { return relay_.streams() == 0; })) << relay_.streams();
}

}  // namespace turn_listeners_test
}  // namespace vornalith::cloud
