// Sessions whose ICE servers are Debian's coturn on loopback: relay-only sessions that reach each
// other through their TURN allocations alone, and STUN Binding exchanges with coturn as the
// responder, straight and through a tap that maps each client to an address of its own.
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "peer/net.hpp"
#include "peer/tests/coturn_support.hpp"
#include "peer/tests/session_pair.hpp"
#include "proto/stun/message.hpp"
#include "rt/runtime.hpp"
#include "rt/select.hpp"
#include "rt/task_set.hpp"

namespace vornalith::peer {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using turn::testing::CoturnServer;
using turn::testing::Tap;

#ifdef VORNALITH_SANITIZE_BUILD
constexpr std::size_t kStreamBytes = 512 * 1024;
#else
constexpr std::size_t kStreamBytes = 4 * 1024 * 1024;
#endif
// Bounds a whole test body that never finishes; loopback through coturn takes seconds at most.
constexpr auto kTestLimit = 90s;
constexpr std::size_t kRuntimeThreads = 4;

template <class T>
T run(asio::awaitable<T> body) {
  rt::Runtime runtime(kRuntimeThreads);
  return runtime.block_on(rt::with_timeout(std::move(body), kTestLimit));
}

// The "a=candidate:" lines of a session description, without the "a=".
std::vector<std::string> candidate_lines(const std::string& sdp) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while ((at = sdp.find("a=candidate:", at)) != std::string::npos) {
    std::size_t end = sdp.find_first_of("\r\n", at);
    out.push_back(sdp.substr(at + 2, end - at - 2));
    at = end;
  }
  return out;
}

// Passes every candidate one side reports to the other until the side ends; returns them all.
asio::awaitable<std::vector<std::string>> trickle_all(rt::Receiver<std::string> from, Session to) {
  std::vector<std::string> seen;
  while (auto line = co_await from.recv()) {
    seen.push_back(*line);
    to.add_remote_candidate(*line);
  }
  co_return seen;
}

class SessionCoturn : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(coturn_.start("session-coturn"), ""); }
  static void TearDownTestSuite() { coturn_.stop(); }

  static IceServer turn_server(std::uint16_t port, const std::string& query) {
    auto [username, credential] = coturn_.credentials();
    IceServer server;
    server.urls = {"turn:127.0.0.1:" + std::to_string(port) + query};
    server.username = username;
    server.credential = credential;
    return server;
  }

  static IceServer stun_server(std::uint16_t port) {
    IceServer server;
    server.urls = {"stun:127.0.0.1:" + std::to_string(port)};
    return server;
  }

  static inline CoturnServer coturn_;
};

// Every candidate either side emits, or puts into its offer or answer, is a relayed one whose
// related address is 0.0.0.0 port 0.
void expect_relayed_only(const std::vector<std::string>& lines) {
  for (const auto& line : lines) {
    auto candidate = rtc::Candidate::from_sdp(line);
    ASSERT_TRUE(candidate) << line;
    EXPECT_EQ(candidate->kind, rtc::CandidateKind::kRelayed) << line;
    EXPECT_EQ(candidate->related, rtc::Endpoint::v4(0, 0)) << line;
  }
}

// Two relay-only sessions, each with coturn as its only ICE server, connect through their relayed
// candidates and carry a stream each way. Over UDP each session talks to coturn through a tap,
// which shows the streams' bytes passing the server; over TCP there is no other path either, as
// relay-only sessions have no host socket at all.
TEST_F(SessionCoturn, RelayOnlySessionsCarryStreamsBothWaysThroughTheServer) {
  struct Case {
    const char* name;
    bool tapped;
    std::string query;
  };
  for (const Case& c : {Case{"udp", true, ""}, Case{"tcp", false, "?transport=tcp"}}) {
    SCOPED_TRACE(c.name);
    run([&]() -> asio::awaitable<bool> {
      auto executor = co_await asio::this_coro::executor;
      Tap tap_a(executor, coturn_.port());
      Tap tap_b(executor, coturn_.port());
      std::vector<IceServer> servers_a = {
          turn_server(c.tapped ? tap_a.port() : coturn_.port(), c.query)};
      std::vector<IceServer> servers_b = {
          turn_server(c.tapped ? tap_b.port() : coturn_.port(), c.query)};
      std::vector<std::string> no_message_labels;
      auto a = co_await testing::start_side(servers_a, true, no_message_labels);
      auto b = co_await testing::start_side(servers_b, true, no_message_labels);
      auto from_a = rt::spawn_task(executor, trickle_all(std::move(*a.candidates), *b.session));
      auto from_b = rt::spawn_task(executor, trickle_all(std::move(*b.candidates), *a.session));

      auto make_offer = [](rtc::Engine& e) {
        e.create_channel("a-to-b");
        e.create_channel("b-to-a");
        return e.create_offer();
      };
      std::string offer = co_await a.session->call(std::move(make_offer));
      auto answer_offer = [offer](rtc::Engine& e) { return e.accept_offer(offer); };
      auto accepted = co_await b.session->call(std::move(answer_offer));
      if (auto* error = std::get_if<rtc::Error>(&accepted)) {
        ADD_FAILURE() << error->message;
        co_return false;
      }
      std::string answer = std::get<std::string>(accepted);
      auto apply = [answer](rtc::Engine& e) { return e.accept_answer(answer); };
      auto applied = co_await a.session->call(std::move(apply));
      EXPECT_FALSE(applied) << applied->message;

      auto a_out = co_await a.open("a-to-b");
      auto b_in = co_await b.open("a-to-b");
      auto b_out = co_await b.open("b-to-a");
      auto a_in = co_await a.open("b-to-a");
      ChannelStream a_sender(*a.session, a_out.id, std::move(*a_out.received));
      ChannelStream b_receiver(*b.session, b_in.id, std::move(*b_in.received));
      ChannelStream b_sender(*b.session, b_out.id, std::move(*b_out.received));
      ChannelStream a_receiver(*a.session, a_in.id, std::move(*a_in.received));
      auto b_reading = rt::spawn_task(executor, testing::receive_pattern(b_receiver, kStreamBytes));
      auto a_reading = rt::spawn_task(executor, testing::receive_pattern(a_receiver, kStreamBytes));
      auto b_sending = rt::spawn_task(executor, testing::send_pattern(b_sender, kStreamBytes));
      auto sent_by_a = co_await testing::send_pattern(a_sender, kStreamBytes);
      auto sent_by_b = co_await b_sending.join();
      auto got_by_b = co_await b_reading.join();
      auto got_by_a = co_await a_reading.join();
      EXPECT_EQ(got_by_b.first, kStreamBytes);
      EXPECT_EQ(got_by_b.second, sent_by_a);
      EXPECT_EQ(got_by_a.first, kStreamBytes);
      EXPECT_EQ(got_by_a.second, sent_by_b);
      if (c.tapped) {
        EXPECT_GE(tap_a.peer_bytes(true), kStreamBytes);
        EXPECT_GE(tap_a.peer_bytes(false), kStreamBytes);
        EXPECT_GE(tap_b.peer_bytes(true), kStreamBytes);
        EXPECT_GE(tap_b.peer_bytes(false), kStreamBytes);
      }

      a.session->close();
      b.session->close();
      (void)co_await a.ended->recv();
      (void)co_await b.ended->recv();
      auto emitted_by_a = co_await from_a.join();
      auto emitted_by_b = co_await from_b.join();
      EXPECT_FALSE(emitted_by_a.empty());
      EXPECT_FALSE(emitted_by_b.empty());
      expect_relayed_only(emitted_by_a);
      expect_relayed_only(emitted_by_b);
      expect_relayed_only(candidate_lines(offer));
      expect_relayed_only(candidate_lines(answer));
      co_return true;
    }());
  }
}

// The XOR-MAPPED-ADDRESS of a Binding response.
std::optional<rtc::Endpoint> mapped_address(const Packet& packet) {
  auto message = stun::Message::decode(packet.data);
  if (!message) return std::nullopt;
  auto mapped = message->address(stun::kXorMappedAddress);
  if (!mapped) return std::nullopt;
  return to_endpoint(*mapped);
}

// The address the server saw for a client of the tap.
std::optional<rtc::Endpoint> seen_by_server(const Tap& tap, const rtc::Endpoint& client) {
  for (const auto& [from, mapped] : tap.mappings()) {
    if (rtc::Endpoint::from_sockaddr(from.data()) == client)
      return rtc::Endpoint::from_sockaddr(mapped.data());
  }
  return std::nullopt;
}

// coturn answers the Binding request of every host socket. Straight to it, the mapped address is
// the socket's own, and the response is consumed without a candidate; through the tap, the server
// sees the tap's address for that socket, and the response becomes a server-reflexive candidate
// based on the socket. Either way the response is matched once: the same datagram again is no
// Binding response and goes to the engine.
TEST_F(SessionCoturn, BindingResponsesFromTheServerAreMatchedToTheirSockets) {
  for (bool tapped : {false, true}) {
    SCOPED_TRACE(tapped ? "through the tap" : "straight");
    run([&]() -> asio::awaitable<bool> {
      auto executor = co_await asio::this_coro::executor;
      Tap tap(executor, coturn_.port());
      std::vector<IceServer> servers = {stun_server(tapped ? tap.port() : coturn_.port())};
      auto bound = co_await Net::bind(servers, false);
      if (!bound) {
        ADD_FAILURE() << bound.error().joined();
        co_return false;
      }
      Net& net = bound.value().net;
      auto discovery = co_await bound.value().discoveries.recv();
      EXPECT_TRUE(discovery);
      if (!discovery) co_return false;
      auto* stun = std::get_if<Discovery::Stun>(&discovery->value);
      EXPECT_TRUE(stun);
      if (!stun) co_return false;
      rtc::Endpoint server;
      rtc::Endpoint::parse("127.0.0.1", tapped ? tap.port() : coturn_.port(), server);
      EXPECT_EQ(stun->server, server);
      net.discover_stun(stun->server);

      auto hosts = net.host_addresses();
      std::set<rtc::Endpoint> answered;
      while (answered.size() < hosts.size()) {
        auto packet = co_await bound.value().packets.recv();
        EXPECT_TRUE(packet);
        if (!packet) break;
        EXPECT_EQ(packet->source, server);
        EXPECT_TRUE(answered.insert(packet->destination).second) << packet->destination.to_string();
        auto mapped = mapped_address(*packet);
        EXPECT_TRUE(mapped);
        if (!mapped) break;
        auto result = net.take_binding(*packet);
        if (!tapped) {
          EXPECT_EQ(*mapped, packet->destination);
          EXPECT_TRUE(std::holds_alternative<BindingConsumed>(result));
        } else {
          EXPECT_EQ(std::optional(*mapped), seen_by_server(tap, packet->destination));
          auto* candidate = std::get_if<rtc::Candidate>(&result);
          EXPECT_TRUE(candidate);
          if (candidate) {
            EXPECT_EQ(candidate->kind, rtc::CandidateKind::kServerReflexive);
            EXPECT_EQ(candidate->address, *mapped);
            EXPECT_EQ(candidate->base, packet->destination);
            EXPECT_EQ(candidate->related, packet->destination);
          }
        }
        EXPECT_TRUE(std::holds_alternative<NotBinding>(net.take_binding(*packet)));
      }
      std::set<rtc::Endpoint> all_hosts(hosts.begin(), hosts.end());
      EXPECT_EQ(answered, all_hosts);
      co_await net.shutdown();
      co_return true;
    }());
  }
}

// A session given the server as its STUN server through the tap reports one server-reflexive
// candidate per host socket, each based on that socket and carrying the address the server saw.
TEST_F(SessionCoturn, SessionReportsServerReflexiveCandidatesFromARealBindingExchange) {
  run([&]() -> asio::awaitable<bool> {
    auto executor = co_await asio::this_coro::executor;
    Tap tap(executor, coturn_.port());
    std::vector<IceServer> servers = {stun_server(tap.port())};
    std::vector<std::string> no_message_labels;
    auto side = co_await testing::start_side(servers, false, no_message_labels);
    // The host candidates are in the engine before the first command: the offer lists them.
    auto make_offer = [](rtc::Engine& e) {
      e.create_channel("c");
      return e.create_offer();
    };
    std::string offer = co_await side.session->call(std::move(make_offer));
    std::set<rtc::Endpoint> hosts;
    for (const auto& line : candidate_lines(offer)) {
      auto candidate = rtc::Candidate::from_sdp(line);
      EXPECT_TRUE(candidate) << line;
      if (candidate && candidate->kind == rtc::CandidateKind::kHost)
        hosts.insert(candidate->address);
    }
    EXPECT_FALSE(hosts.empty());
    std::set<rtc::Endpoint> bases;
    while (bases.size() < hosts.size()) {
      auto line = co_await side.candidates->recv();
      EXPECT_TRUE(line);
      if (!line) break;
      auto candidate = rtc::Candidate::from_sdp(*line);
      EXPECT_TRUE(candidate) << *line;
      if (!candidate) break;
      EXPECT_EQ(candidate->kind, rtc::CandidateKind::kServerReflexive) << *line;
      EXPECT_TRUE(candidate->related) << *line;
      if (!candidate->related) break;
      EXPECT_TRUE(hosts.count(*candidate->related)) << *line;
      EXPECT_TRUE(bases.insert(*candidate->related).second) << *line;
      EXPECT_EQ(std::optional(candidate->address), seen_by_server(tap, *candidate->related))
          << *line;
    }
    side.session->close();
    (void)co_await side.ended->recv();
    co_return true;
  }());
}

}  // namespace
}  // namespace vornalith::peer
