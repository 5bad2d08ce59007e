// Our ICE agent against the Python peer's ICE agent, over real UDP sockets on 127.0.0.1.
#include <poll.h>

#include <gtest/gtest.h>

#include <random>

#include "rtc/ice_agent.hpp"
#include "rtc/tests/interop/interop_support.hpp"

namespace vornalith::rtc::interop {
namespace {

using namespace std::chrono_literals;

// Each phase of the exchange must finish within this; a live loopback takes milliseconds, but
// starting the Python peer takes seconds on a loaded machine.
const Duration kPhaseLimit = test_time::limit(30s);

TEST(IceInterop, ConnectsInEitherRoleAndCarriesData) {
  struct Case {
    bool we_control, peer_controls;
  };
  // The last case is a role conflict (RFC 8445 7.3.1.1) that the two agents must settle.
  for (Case c : {Case{true, false}, Case{false, true}, Case{true, true}}) {
    bool we_control = c.we_control;
    SCOPED_TRACE(std::string("we control: ") + (c.we_control ? "yes" : "no") +
                 ", the peer controls: " + (c.peer_controls ? "yes" : "no"));
    PythonPeer peer({"ice", "--controlling", c.peer_controls ? "1" : "0"});
    UdpSocket socket;
    std::random_device random;
    IceAgent agent(we_control, (uint64_t(random()) << 32) | random(),
                   {"vrnl", "vornalithinteroppassword"});
    ASSERT_TRUE(agent.add_local_candidate(Candidate::host(socket.local())));

    std::string peer_ice;
    const std::string payload = "not STUN: application data over the selected pair";
    bool peer_connected = false, echoed = false;
    std::vector<IceState> states;
    Instant end = real_now() + kPhaseLimit;
    while (!(peer_connected && echoed) && real_now() < end) {
      Instant now = real_now();
      Instant wake = std::min(end, agent.poll_deadline().value_or(end));
      pollfd fds[2] = {{socket.fd(), POLLIN, 0}, {peer.stdout_fd(), POLLIN, 0}};
      int wait_ms = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count());
      poll(fds, 2, std::max(0, wait_ms));
      now = real_now();

      for (const std::string& line : peer.read_lines()) {
        if (json_field(line, "type") == "ice") {
          peer_ice = line;
          agent.set_remote_credentials({*json_field(line, "ufrag"), *json_field(line, "pwd")});
          for (const std::string& text : json_string_array(line, "candidates")) {
            auto c = Candidate::from_sdp(text);
            ASSERT_TRUE(c) << text;
            agent.add_remote_candidate(*c);
          }
          peer.send(std::string("{\"type\": \"ice\", \"ufrag\": \"vrnl\", ") +
                    "\"pwd\": \"vornalithinteroppassword\", \"candidates\": [" +
                    json_string(Candidate::host(socket.local()).to_sdp()) + "]}");
        } else if (json_field(line, "event") == "connected") {
          peer_connected = true;
        }
      }
      while (auto d = socket.receive()) {
        if (d->bytes.size() >= 20 && d->bytes[0] < 2) {
          agent.handle_stun(now, d->source, socket.local(), d->bytes);
        } else {
          echoed |= std::string(d->bytes.begin(), d->bytes.end()) == payload;
        }
      }
      if (auto d = agent.poll_deadline(); d && *d <= now) agent.handle_timeout(now);
      while (auto t = agent.poll_transmit()) {
        EXPECT_EQ(t->source, socket.local());
        socket.send_to(t->destination, t->bytes);
      }
      while (auto s = agent.poll_state_change())
        states.push_back(*s);
      if (peer_connected && agent.selected_pair()) {
        socket.send_to(agent.selected_pair()->second, Bytes(payload.begin(), payload.end()));
      }
    }
    EXPECT_FALSE(peer_ice.empty()) << "the peer never gave its candidates";
    EXPECT_TRUE(peer_connected);
    EXPECT_TRUE(echoed) << "no data came back over the selected pair";
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.front(), IceState::kChecking);
    EXPECT_TRUE(agent.state() == IceState::kConnected || agent.state() == IceState::kCompleted)
        << ice_state_name(agent.state());
    if (c.we_control != c.peer_controls) {
      EXPECT_EQ(agent.controlling(), we_control);
    }
  }
}

}  // namespace
}  // namespace vornalith::rtc::interop
