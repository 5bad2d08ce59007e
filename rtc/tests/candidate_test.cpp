#include "rtc/candidate.hpp"

#include <gtest/gtest.h>

#include "rtc/tests/helpers.hpp"

namespace vornalith::rtc {
namespace {

using testing::ep;

TEST(Candidate, PriorityOrdersTypesAsRfc8445) {
  uint32_t host = candidate_priority(CandidateKind::kHost);
  uint32_t prflx = candidate_priority(CandidateKind::kPeerReflexive);
  uint32_t srflx = candidate_priority(CandidateKind::kServerReflexive);
  uint32_t relay = candidate_priority(CandidateKind::kRelayed);
  EXPECT_EQ(host, (126u << 24) + (65535u << 8) + 255u);
  EXPECT_GT(host, prflx);
  EXPECT_GT(prflx, srflx);
  EXPECT_GT(srflx, relay);
  EXPECT_GT(candidate_priority(CandidateKind::kHost, 1),
            candidate_priority(CandidateKind::kHost, 2));
}

TEST(Candidate, FoundationFollowsTypeAndBase) {
  Candidate a = Candidate::host(ep("10.0.0.1", 1000));
  Candidate b = Candidate::host(ep("10.0.0.1", 2000));
  Candidate c = Candidate::host(ep("10.0.0.2", 1000));
  Candidate s = Candidate::server_reflexive(ep("203.0.113.5", 4000), ep("10.0.0.1", 1000));
  EXPECT_EQ(a.foundation, b.foundation);
  EXPECT_NE(a.foundation, c.foundation);
  EXPECT_NE(a.foundation, s.foundation);
}

TEST(Candidate, MakersFillBaseAndRelated) {
  Endpoint host = ep("10.0.0.1", 1000);
  Candidate s = Candidate::server_reflexive(ep("203.0.113.5", 4000), host);
  EXPECT_EQ(s.base, host);
  EXPECT_EQ(s.related, host);
  Candidate r = Candidate::relayed(ep("198.51.100.7", 50000), host);
  EXPECT_EQ(r.base, r.address);  // checks leave from the relayed address itself
  EXPECT_EQ(r.related, host);
  EXPECT_FALSE(Candidate::host(host).related);
}

TEST(Candidate, SdpRoundTrip) {
  Endpoint host = ep("10.0.0.1", 1000);
  for (const Candidate& c : {Candidate::host(host), Candidate::host(ep("2001:db8::7", 9)),
                             Candidate::server_reflexive(ep("203.0.113.5", 4000), host),
                             Candidate::relayed(ep("198.51.100.7", 50000), host)}) {
    std::string text = c.to_sdp();
    auto parsed = Candidate::from_sdp(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(parsed->kind, c.kind) << text;
    EXPECT_EQ(parsed->address, c.address) << text;
    EXPECT_EQ(parsed->related, c.related) << text;
    EXPECT_EQ(parsed->priority, c.priority) << text;
    EXPECT_EQ(parsed->foundation, c.foundation) << text;
    EXPECT_EQ(parsed->base, parsed->address) << "a remote candidate is its own base";
  }
  EXPECT_EQ(Candidate::host(host).to_sdp().substr(0, 10), "candidate:");
  EXPECT_NE(Candidate::host(host).to_sdp().find(" 1 udp 2130706431 10.0.0.1 1000 typ host"),
            std::string::npos);
}

TEST(Candidate, FromSdpAcceptsWhatPeersWrite) {
  struct Case {
    const char* text;
    CandidateKind kind;
    const char* ip;
    uint16_t port;
    Protocol protocol;
  };
  const Case cases[] = {
      {"candidate:842163049 1 udp 1677729535 203.0.113.9 61665 typ srflx raddr 0.0.0.0 rport 0 "
       "generation 0 ufrag 4ZcD network-cost 999",
       CandidateKind::kServerReflexive, "203.0.113.9", 61665, Protocol::kUdp},
      {"a=candidate:1 1 UDP 2130706431 192.0.2.2 57136 typ host", CandidateKind::kHost, "192.0.2.2",
       57136, Protocol::kUdp},
      {"a=a=candidate:1 1 udp 2130706431 192.0.2.2 5 typ host", CandidateKind::kHost, "192.0.2.2",
       5, Protocol::kUdp},
      {"candidate:f957a2332b1715da3b0ef8ba684454eb 1 udp 2130706431 fd00::2 37175 typ host",
       CandidateKind::kHost, "fd00::2", 37175, Protocol::kUdp},
      {"candidate:3 1 udp 16777215 198.51.100.1 3478 typ relay raddr 10.0.0.1 rport 1000\r\n",
       CandidateKind::kRelayed, "198.51.100.1", 3478, Protocol::kUdp},
      {"candidate:4 1 tcp 1518280447 192.0.2.2 9 typ host tcptype active", CandidateKind::kHost,
       "192.0.2.2", 9, Protocol::kTcp},
      {"candidate:6 1 UDP 1677729535 203.0.113.9 7 TYP SRFLX RADDR 10.0.0.1 RPORT 9",
       CandidateKind::kServerReflexive, "203.0.113.9", 7, Protocol::kUdp},
      {"candidate:5 1 udp 1853824767 192.0.2.3 4000 typ prflx raddr a.local rport 9",
       CandidateKind::kPeerReflexive, "192.0.2.3", 4000, Protocol::kUdp},
  };
  for (const Case& k : cases) {
    auto c = Candidate::from_sdp(k.text);
    ASSERT_TRUE(c) << k.text;
    EXPECT_EQ(c->kind, k.kind) << k.text;
    EXPECT_EQ(c->address, ep(k.ip, k.port)) << k.text;
    EXPECT_EQ(c->protocol, k.protocol) << k.text;
  }
  auto s = Candidate::from_sdp(cases[0].text);
  EXPECT_EQ(s->related, ep("0.0.0.0", 0));
  EXPECT_EQ(s->foundation, "842163049");
  EXPECT_EQ(s->priority, 1677729535u);
}

TEST(Candidate, FromSdpRefusesMalformedAndHostnames) {
  const char* cases[] = {
      "",
      "candidate:",
      "1 1 udp 2130706431 192.0.2.2 5 typ host",  // no "candidate:"
      "candidate:1 1 udp 2130706431 9b36eaac-bb2e-49bb-bb78-21c41c499900.local 5 typ host",
      "candidate:1 1 udp 2130706431 192.0.2.2 5 typ",
      "candidate:1 1 udp 2130706431 192.0.2.2 5 type host",
      "candidate:1 1 udp 2130706431 192.0.2.2 5 typ nat",
      "candidate:1 1 sctp 2130706431 192.0.2.2 5 typ host",
      "candidate:1 1 udp 2130706431 192.0.2.2 65536 typ host",
      "candidate:1 1 udp 4294967296 192.0.2.2 5 typ host",
      "candidate:1 1 udp 0 192.0.2.2 5 typ host",
      "candidate:1 0 udp 1 192.0.2.2 5 typ host",
      "candidate:1 x udp 1 192.0.2.2 5 typ host",
      "candidate:1 1 udp -1 192.0.2.2 5 typ host",
      "candidate:1 1 udp 1 192.0.2.256 5 typ host",
      "candidate:f\xc3\xa9 1 udp 1 192.0.2.2 5 typ host",
      "candidate:123456789012345678901234567890123 1 udp 1 192.0.2.2 5 typ host",
  };
  for (const char* text : cases)
    EXPECT_FALSE(Candidate::from_sdp(text)) << text;
}

}  // namespace
}  // namespace vornalith::rtc
