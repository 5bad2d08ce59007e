#include "rtc/ice_agent.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "rtc/tests/helpers.hpp"

namespace vornalith::rtc {
namespace {

using namespace std::chrono_literals;

using testing::ep;

struct Sent {
  Instant at;
  int from;
  stun::Message message;
};

// Two agents and a wire between them in virtual time. Datagrams take `latency`; `drop` cuts them.
// A datagram is delivered to the agent that owns its destination as a base.
class IceNet {
 public:
  struct Side {
    IceAgent agent;
    std::vector<Endpoint> bases;
    std::vector<IceState> states;
    std::vector<Instant> state_at;  // when each of `states` was reported
  };

  IceNet(bool a_controlling, uint64_t a_tie, bool b_controlling, uint64_t b_tie)
      : sides_{
            Side{IceAgent(a_controlling, a_tie, {"aaaa", "apasswordapasswordapass"}), {}, {}, {}},
            Side{
                IceAgent(b_controlling, b_tie, {"bbbb", "bpasswordbpasswordbpass"}), {}, {}, {}}} {}

  IceAgent& agent(int i) { return sides_[i].agent; }
  Side& side(int i) { return sides_[i]; }
  Instant now() const { return now_; }

  void add_host(int i, Endpoint address, bool signal = true) {
    auto accepted = agent(i).add_local_candidate(Candidate::host(address));
    ASSERT_TRUE(accepted);
    sides_[i].bases.push_back(address);
    if (signal) agent(1 - i).add_remote_candidate(*Candidate::from_sdp(accepted->to_sdp()));
  }
  // Trickles a host candidate of the other side to agent `to`, as signalling would.
  void signal_host(int to, Endpoint address) {
    agent(to).add_remote_candidate(*Candidate::from_sdp(Candidate::host(address).to_sdp()));
  }
  void exchange_credentials() {
    agent(0).set_remote_credentials(agent(1).local_credentials());
    agent(1).set_remote_credentials(agent(0).local_credentials());
  }

  void run_for(Duration span) { run_until(now_ + span); }

  void run_until(Instant end) {
    flush();
    for (int guard = 0;; ++guard) {
      ASSERT_LT(guard, 200000) << "the agents keep asking to be woken at the same time";
      Instant next = end;
      for (Side& s : sides_)
        if (auto d = s.agent.poll_deadline()) next = std::min(next, std::max(*d, now_));
      for (const InFlight& w : wire_)
        next = std::min(next, w.at);
      now_ = next;
      std::vector<InFlight> due;
      for (auto it = wire_.begin(); it != wire_.end();) {
        if (it->at <= now_) {
          due.push_back(std::move(*it));
          it = wire_.erase(it);
        } else {
          ++it;
        }
      }
      for (InFlight& w : due) {
        for (Side& s : sides_) {
          if (std::find(s.bases.begin(), s.bases.end(), w.t.destination) != s.bases.end()) {
            s.agent.handle_stun(now_, w.t.source, w.t.destination, w.t.bytes);
          }
        }
      }
      for (Side& s : sides_)
        if (auto d = s.agent.poll_deadline(); d && *d <= now_) s.agent.handle_timeout(now_);
      flush();
      if (now_ >= end) break;
    }
  }

  std::function<bool(const Transmit&)> drop;
  std::function<void(Transmit&)> route;  // rewrites addresses after `drop`, like a NAT
  Duration latency = 10ms;
  std::vector<Sent> sent;

 private:
  struct InFlight {
    Instant at;
    Transmit t;
  };

  void flush() {
    for (int i = 0; i < 2; ++i) {
      while (auto t = sides_[i].agent.poll_transmit()) {
        if (auto m = stun::Message::decode(t->bytes)) sent.push_back({now_, i, *m});
        if (drop && drop(*t)) continue;
        if (route) route(*t);
        wire_.push_back({now_ + latency, std::move(*t)});
      }
      while (auto s = sides_[i].agent.poll_state_change()) {
        sides_[i].states.push_back(*s);
        sides_[i].state_at.push_back(now_);
      }
    }
  }

  Side sides_[2];
  std::vector<InFlight> wire_;
  Instant now_{};
};

using States = std::vector<IceState>;

// A pair nobody answers fails this long after its first check: seven sends, the wait doubling
// from 500 ms up to 2 s, the last wait being kLastCheckWait.
constexpr Duration kUnansweredPairFails = 11500ms;
constexpr Duration kLastCheckWait = 2s;
// How long an agent whose pairs have all failed waits for the peer before it gives up.
constexpr Duration kAllFailedGrace = 15s;

// When side `i` last sent a connectivity check (a retransmission included).
Instant last_check(const IceNet& net, int i) {
  Instant last{};
  for (const Sent& s : net.sent)
    if (s.from == i && s.message.message_class == stun::kRequest) last = s.at;
  return last;
}

TEST(IceAgent, ConnectsAndNominatesOncePerRole) {
  IceNet net(true, 2, false, 1);
  net.exchange_credentials();
  net.add_host(0, ep("10.0.0.1", 1000));
  net.add_host(1, ep("10.0.0.2", 2000));
  net.run_for(3s);

  const States expected = {IceState::kChecking, IceState::kConnected, IceState::kCompleted};
  EXPECT_EQ(net.side(0).states, expected);
  EXPECT_EQ(net.side(1).states, expected);
  auto a = net.agent(0).selected_pair();
  auto b = net.agent(1).selected_pair();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->first, ep("10.0.0.1", 1000));
  EXPECT_EQ(a->second, ep("10.0.0.2", 2000));
  EXPECT_EQ(b->first, a->second);
  EXPECT_EQ(b->second, a->first);

  int use_candidate[2] = {0, 0};
  for (const Sent& s : net.sent) {
    if (s.message.message_class == stun::kRequest && s.message.has(stun::kUseCandidate)) {
      ++use_candidate[s.from];
    }
  }
  EXPECT_EQ(use_candidate[0], 1) << "regular nomination: one USE-CANDIDATE check";
  EXPECT_EQ(use_candidate[1], 0) << "the controlled agent never nominates";
}

TEST(IceAgent, PacesNewChecksAtTa) {
  IceNet net(true, 2, false, 1);
  net.exchange_credentials();
  for (uint16_t i = 0; i < 3; ++i) {
    net.add_host(0, ep("10.0.0.1", static_cast<uint16_t>(1000 + i)));
    net.add_host(1, ep("10.0.0.2", static_cast<uint16_t>(2000 + i)));
  }
  net.drop = [](const Transmit&) { return true; };
  net.run_for(1s);

  std::set<stun::TransactionId> seen;
  std::vector<Instant> new_checks;
  for (const Sent& s : net.sent) {
    if (s.from == 0 && s.message.message_class == stun::kRequest &&
        seen.insert(s.message.transaction).second) {
      new_checks.push_back(s.at);
    }
  }
  ASSERT_EQ(new_checks.size(), 9u) << "one check per pair of the 3x3 check list";
  for (size_t i = 1; i < new_checks.size(); ++i) {
    EXPECT_GE(new_checks[i] - new_checks[i - 1], 50ms) << "check " << i;
  }
  EXPECT_EQ(net.side(0).states, States{IceState::kChecking});
}

// The controlling agent nominates its valid pair as soon as no better pair is still being checked,
// and waits for a better pair in progress at most the nomination delay. B may have a second
// address, signalled with a priority above or below its first, that nothing reaches.
TEST(IceAgent, NominatesAtOnceUnlessABetterPairIsStillChecked) {
  constexpr Duration kTa = 50ms;
  constexpr Duration kNominationDelay = 1s;
  const Endpoint dead = ep("10.0.0.3", 3000);
  const uint32_t host = candidate_priority(CandidateKind::kHost);
  struct Case {
    const char* name;
    std::optional<uint32_t> dead_priority;
    Duration earliest, latest;  // USE-CANDIDATE's send after A's first valid pair
  };
  const Case cases[] = {
      {"one pair", std::nullopt, 0ms, kTa},
      {"the dead pair is worse", host - 1000, 0ms, kTa},
      {"the dead pair is better", host + 1000, kNominationDelay, kNominationDelay},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IceNet net(true, 2, false, 1);
    net.exchange_credentials();
    // B learns A's address from A's first check, and its own check comes too late to be
    // triggered at A: only A's timers or the answer itself can lead A to nominate.
    net.add_host(0, ep("10.0.0.1", 1000), /*signal=*/false);
    net.add_host(1, ep("10.0.0.2", 2000));
    if (c.dead_priority) {
      net.agent(0).add_remote_candidate(*Candidate::from_sdp(
          "candidate:9 1 udp " + std::to_string(*c.dead_priority) + " 10.0.0.3 3000 typ host"));
    }
    net.drop = [&](const Transmit& t) { return t.destination == dead; };
    net.run_for(3s);

    const IceNet::Side& a = net.side(0);
    ASSERT_EQ(a.states, (States{IceState::kChecking, IceState::kConnected, IceState::kCompleted}));
    std::optional<Instant> nominated;
    for (const Sent& s : net.sent) {
      if (s.from == 0 && s.message.has(stun::kUseCandidate)) {
        nominated = s.at;
        break;
      }
    }
    ASSERT_TRUE(nominated);
    EXPECT_GE(*nominated - a.state_at[1], c.earliest);
    EXPECT_LE(*nominated - a.state_at[1], c.latest);
    EXPECT_EQ(net.agent(0).selected_pair()->second, ep("10.0.0.2", 2000));
  }
}

TEST(IceAgent, RoleConflictLeavesTheLargerTieBreakerControlling) {
  struct Case {
    bool a_controlling, b_controlling;
    uint64_t a_tie, b_tie;
  };
  const Case cases[] = {
      {true, true, 10, 5},
      {true, true, 5, 10},  // both controlling (RFC 8445 7.3.1.1)
      {false, false, 10, 5},
      {false, false, 5, 10},  // both controlled
  };
  for (const Case& c : cases) {
    IceNet net(c.a_controlling, c.a_tie, c.b_controlling, c.b_tie);
    net.exchange_credentials();
    net.add_host(0, ep("10.0.0.1", 1000));
    net.add_host(1, ep("10.0.0.2", 2000));
    net.run_for(3s);
    bool a_wins = c.a_tie > c.b_tie;
    EXPECT_EQ(net.agent(0).controlling(), a_wins) << c.a_tie << " vs " << c.b_tie;
    EXPECT_EQ(net.agent(1).controlling(), !a_wins) << c.a_tie << " vs " << c.b_tie;
    EXPECT_EQ(net.agent(0).state(), IceState::kCompleted);
    EXPECT_EQ(net.agent(1).state(), IceState::kCompleted);
    bool saw_487 = false;
    for (const Sent& s : net.sent) {
      saw_487 |= s.message.error_code() == 487;
      if (s.message.message_class == stun::kRequest && s.message.has(stun::kUseCandidate)) {
        EXPECT_EQ(s.from == 0, a_wins) << "only the agent left controlling nominates";
      }
    }
    if (c.a_controlling) {
      EXPECT_TRUE(saw_487) << "both controlling: the loser learns it from a 487";
    }
  }
}

TEST(IceAgent, LearnsPeerReflexiveCandidateAndAnswersWithTriggeredCheck) {
  // The controlling side hides its host address (as browsers do with mDNS names): the controlled
  // agent knows nothing of it until the first check arrives.
  for (bool hidden_controlling : {true, false}) {
    IceNet net(hidden_controlling, 2, !hidden_controlling, 1);
    net.exchange_credentials();
    net.add_host(0, ep("10.0.0.1", 1000), /*signal=*/false);
    net.add_host(1, ep("10.0.0.2", 2000));
    net.run_for(3s);
    EXPECT_EQ(net.agent(0).state(), IceState::kCompleted);
    EXPECT_EQ(net.agent(1).state(), IceState::kCompleted);
    ASSERT_EQ(net.agent(1).remote_candidates().size(), 1u);
    const Candidate& learned = net.agent(1).remote_candidates()[0];
    EXPECT_EQ(learned.kind, CandidateKind::kPeerReflexive);
    EXPECT_EQ(learned.address, ep("10.0.0.1", 1000));
    EXPECT_EQ(learned.priority, candidate_priority(CandidateKind::kPeerReflexive));
    auto b = net.agent(1).selected_pair();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->second, ep("10.0.0.1", 1000));
  }
}

TEST(IceAgent, ReachesAPeerBehindANat) {
  // A sits behind a NAT: its host address is signalled but unreachable, and its packets leave
  // from a public mapping that only the checks reveal.
  const Endpoint a_private = ep("10.0.0.1", 1000);
  const Endpoint a_public = ep("203.0.113.1", 6000);
  const Endpoint b_host = ep("198.51.100.2", 2000);
  for (bool a_controlling : {true, false}) {
    IceNet net(a_controlling, 2, !a_controlling, 1);
    net.exchange_credentials();
    net.add_host(0, a_private);
    net.add_host(1, b_host);
    net.drop = [&](const Transmit& t) { return t.destination == a_private; };
    net.route = [&](Transmit& t) {
      if (t.source == a_private) t.source = a_public;
      if (t.destination == a_public) t.destination = a_private;
    };
    net.run_for(3s);
    EXPECT_EQ(net.agent(0).state(), IceState::kCompleted) << a_controlling;
    EXPECT_EQ(net.agent(1).state(), IceState::kCompleted) << a_controlling;
    auto b = net.agent(1).selected_pair();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->second, a_public) << "B answers the mapping, not the signalled address";
    auto a = net.agent(0).selected_pair();
    ASSERT_TRUE(a);
    EXPECT_EQ(*a, std::make_pair(a_private, b_host));
  }
}

TEST(IceAgent, PeerCheckOnAPairInProgressTriggersACheckAtOnce) {
  // A's first check is lost (as before a NAT pinhole opens). B's check then reaches A while A's
  // pair is in progress: A must check again right away rather than wait out its 500 ms RTO.
  IceNet net(true, 2, false, 1);
  net.exchange_credentials();
  net.add_host(0, ep("10.0.0.1", 1000));
  net.add_host(1, ep("10.0.0.2", 2000));
  bool dropped = false;
  net.drop = [&](const Transmit& t) {
    if (dropped || t.source != ep("10.0.0.1", 1000)) return false;
    return dropped = true;
  };
  net.run_for(200ms);
  EXPECT_TRUE(dropped);
  // Valid and, with nothing better to wait for, nominated too: long before the RTO.
  EXPECT_EQ(net.agent(0).state(), IceState::kCompleted);
  net.run_for(3s);
  EXPECT_EQ(net.agent(0).state(), IceState::kCompleted);
  EXPECT_EQ(net.agent(1).state(), IceState::kCompleted);
}

TEST(IceAgent, ChecksWaitForRemoteCredentials) {
  IceNet net(true, 2, false, 1);
  net.add_host(0, ep("10.0.0.1", 1000));
  net.add_host(1, ep("10.0.0.2", 2000));
  net.run_for(1s);
  EXPECT_TRUE(net.sent.empty());
  EXPECT_EQ(net.agent(0).state(), IceState::kNew);
  net.exchange_credentials();
  net.run_for(3s);
  EXPECT_EQ(net.agent(0).state(), IceState::kCompleted);
  EXPECT_EQ(net.agent(1).state(), IceState::kCompleted);
}

TEST(IceAgent, ConsentLossDisconnectsThenRecoversOrFails) {
  IceNet net(true, 2, false, 1);
  net.exchange_credentials();
  net.add_host(0, ep("10.0.0.1", 1000));
  net.add_host(1, ep("10.0.0.2", 2000));
  net.run_for(3s);
  ASSERT_EQ(net.agent(0).state(), IceState::kCompleted);

  // Consent checks keep a healthy path up.
  net.run_for(60s);
  EXPECT_EQ(net.agent(0).state(), IceState::kCompleted);
  EXPECT_EQ(net.agent(1).state(), IceState::kCompleted);

  bool cut = true;
  net.drop = [&cut](const Transmit&) { return cut; };
  // The last answer came at most 6 s (the longest consent interval) before the cut.
  net.run_for(3s);
  EXPECT_EQ(net.agent(0).state(), IceState::kCompleted) << "not yet 10 s without consent";
  net.run_for(9s);
  EXPECT_EQ(net.agent(0).state(), IceState::kDisconnected);
  EXPECT_EQ(net.agent(1).state(), IceState::kDisconnected);
  EXPECT_TRUE(net.agent(0).selected_pair()) << "a disconnected path is still tried";

  cut = false;
  net.run_for(2s);
  EXPECT_EQ(net.agent(0).state(), IceState::kCompleted);
  EXPECT_EQ(net.agent(1).state(), IceState::kCompleted);

  cut = true;
  net.run_for(20s);
  EXPECT_EQ(net.agent(0).state(), IceState::kDisconnected);
  net.run_for(11s);
  const States tail = {IceState::kDisconnected, IceState::kCompleted, IceState::kDisconnected,
                       IceState::kFailed};
  for (int i = 0; i < 2; ++i) {
    const States& s = net.side(i).states;
    ASSERT_GE(s.size(), tail.size());
    EXPECT_EQ(States(s.end() - 4, s.end()), tail) << "agent " << i;
    EXPECT_FALSE(net.agent(i).poll_deadline());
    EXPECT_FALSE(net.agent(i).selected_pair());
  }
  // RFC 7675: once consent has expired nothing more is sent.
  size_t before = net.sent.size();
  net.run_for(10s);
  EXPECT_EQ(net.sent.size(), before);
}

TEST(IceAgent, UnreachablePeerFails) {
  IceNet net(true, 2, false, 1);
  net.exchange_credentials();
  net.add_host(0, ep("10.0.0.1", 1000));
  net.add_host(1, ep("10.0.0.2", 2000));
  net.drop = [](const Transmit&) { return true; };
  net.run_for(30s);
  EXPECT_EQ(net.side(0).states, (States{IceState::kChecking, IceState::kFailed}));
  EXPECT_FALSE(net.agent(0).poll_deadline());
}

// Both agents completed, agent 0 on the pair (local, remote).
void expect_both_completed(IceNet& net, const Endpoint& local, const Endpoint& remote) {
  EXPECT_EQ(net.agent(0).state(), IceState::kCompleted);
  EXPECT_EQ(net.agent(1).state(), IceState::kCompleted);
  auto selected = net.agent(0).selected_pair();
  ASSERT_TRUE(selected);
  EXPECT_EQ(*selected, std::make_pair(local, remote));
}

// Through a TURN server, one side's checks are dropped until the other side has its candidate and
// so has installed a permission for it. When that candidate comes late, the early side's only
// pair has failed by then; the late side's checks must revive it (RFC 8445 7.3.1.4) and connect.
TEST(IceAgent, PeerThatStartsCheckingLateRevivesAFailedPair) {
  const Endpoint early_host = ep("10.0.0.1", 1000);
  const Endpoint late_host = ep("10.0.0.2", 2000);
  struct Case {
    bool early_controlling;
    Duration late_by;
  };
  const Case cases[] = {
      {true, kUnansweredPairFails + 1s},
      {false, kUnansweredPairFails + 1s},
      {true, kUnansweredPairFails + kAllFailedGrace - 1s},  // shortly before giving up
      {false, kUnansweredPairFails + kAllFailedGrace - 1s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "early side controlling " << c.early_controlling << ", late by "
                 << std::chrono::duration<double>(c.late_by).count() << " s");
    IceNet net(c.early_controlling, 2, !c.early_controlling, 1);
    net.exchange_credentials();
    net.add_host(0, early_host, /*signal=*/false);
    net.add_host(1, late_host);
    bool permitted = false;
    net.drop = [&](const Transmit& t) { return t.destination == late_host && !permitted; };
    net.run_for(c.late_by);
    ASSERT_LE(last_check(net, 0) + kLastCheckWait, net.now()) << "the early pair has failed";
    EXPECT_EQ(net.agent(0).state(), IceState::kChecking);

    net.signal_host(1, early_host);
    permitted = true;
    net.run_for(3s);
    expect_both_completed(net, early_host, late_host);
  }
}

TEST(IceAgent, CandidateTrickledAfterEveryPairFailedConnects) {
  const Endpoint a_host = ep("10.0.0.1", 1000);
  const Endpoint b_dead = ep("10.0.0.2", 2000);
  const Endpoint b_live = ep("10.0.0.2", 2001);
  for (bool a_controlling : {true, false}) {
    SCOPED_TRACE(a_controlling ? "A controlling" : "A controlled");
    IceNet net(a_controlling, 2, !a_controlling, 1);
    net.exchange_credentials();
    // B hears of A only through A's checks, so nothing is checked until A learns b_live.
    net.add_host(0, a_host, /*signal=*/false);
    net.add_host(1, b_dead);
    net.add_host(1, b_live, /*signal=*/false);
    net.drop = [&](const Transmit& t) { return t.destination == b_dead; };
    net.run_for(kUnansweredPairFails + 1s);
    ASSERT_LE(last_check(net, 0) + kLastCheckWait, net.now()) << "A's only pair has failed";
    EXPECT_EQ(net.agent(0).state(), IceState::kChecking);

    net.signal_host(0, b_live);
    net.run_for(3s);
    expect_both_completed(net, a_host, b_live);
  }
}

// With every pair failed, A gives up kAllFailedGrace after its last check went unanswered, not
// before; a candidate or a check from the peer in the meantime gives the wait a new start.
// Nothing A sends gets through.
TEST(IceAgent, GivesUpAGraceAfterItsLastCheckWentUnanswered) {
  const Endpoint a_host = ep("10.0.0.1", 1000);
  const Endpoint b_host = ep("10.0.0.2", 2000);
  const Endpoint b_other = ep("10.0.0.2", 2001);
  const Duration hope_at = kUnansweredPairFails + 5s;
  struct Case {
    const char* name;
    std::function<void(IceNet&)> hope;
  };
  const Case cases[] = {
      {"nothing more comes", nullptr},
      {"another dead candidate is trickled", [&](IceNet& net) { net.signal_host(0, b_other); }},
      {"the peer starts checking", [&](IceNet& net) { net.signal_host(1, a_host); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IceNet net(true, 2, false, 1);
    net.exchange_credentials();
    net.add_host(0, a_host, /*signal=*/false);
    net.add_host(1, b_host);
    net.add_host(1, b_other, /*signal=*/false);
    net.drop = [&](const Transmit& t) { return t.source == a_host; };
    net.run_for(hope_at);
    EXPECT_EQ(net.agent(0).state(), IceState::kChecking);
    if (c.hope) c.hope(net);
    net.run_for(60s);

    const IceNet::Side& a = net.side(0);
    EXPECT_EQ(a.states, (States{IceState::kChecking, IceState::kFailed}));
    if (c.hope) {
      EXPECT_GT(last_check(net, 0), Instant{} + hope_at) << "the news was checked";
    }
    ASSERT_FALSE(a.state_at.empty());
    EXPECT_EQ(a.state_at.back(), last_check(net, 0) + kLastCheckWait + kAllFailedGrace);
    EXPECT_FALSE(net.agent(0).poll_deadline());
  }
}

// A request the agent must refuse before it touches any state.
TEST(IceAgent, UnauthenticatedRequestsChangeNothing) {
  const Endpoint local = ep("10.0.0.1", 1000);
  const Endpoint stranger = ep("192.0.2.9", 4000);
  struct Case {
    const char* name;
    std::string username;
    std::string key;
    bool priority;
    int error;
  };
  const Case cases[] = {
      {"wrong password", "aaaa:bbbb", "not-the-password", true, 401},
      {"wrong ufrag", "zzzz:bbbb", "apasswordapasswordapass", true, 401},
      {"wrong remote ufrag", "aaaa:zzzz", "apasswordapasswordapass", true, 401},
      {"no priority", "aaaa:bbbb", "apasswordapasswordapass", false, 400},
      {"no integrity", "aaaa:bbbb", "", true, 400},
  };
  for (const Case& c : cases) {
    IceAgent agent(false, 1, {"aaaa", "apasswordapasswordapass"});
    ASSERT_TRUE(agent.add_local_candidate(Candidate::host(local)));
    agent.set_remote_credentials({"bbbb", "bpasswordbpasswordbpass"});
    auto request = stun::Message::make(stun::kBinding, stun::kRequest)
                       .with(stun::kUsername, c.username)
                       .with_u64(stun::kIceControlling, 7)
                       .with(stun::kUseCandidate, stun::Bytes{});
    if (c.priority) request.with_u32(stun::kPriority, 1000);
    Bytes bytes = c.key.empty() ? request.encode() : request.encode(stun::key_of(c.key));
    agent.handle_stun(Instant{}, stranger, local, bytes);
    auto reply = agent.poll_transmit();
    ASSERT_TRUE(reply) << c.name;
    auto message = stun::Message::decode(reply->bytes);
    ASSERT_TRUE(message) << c.name;
    EXPECT_EQ(message->error_code(), c.error) << c.name;
    EXPECT_EQ(reply->destination, stranger) << c.name;
    EXPECT_TRUE(agent.remote_candidates().empty()) << c.name;
    EXPECT_FALSE(agent.poll_transmit()) << c.name << ": no triggered check";
    EXPECT_FALSE(agent.poll_deadline()) << c.name;
    EXPECT_EQ(agent.state(), IceState::kNew) << c.name;
  }
}

TEST(IceAgent, ForgedResponseDoesNotValidateAPair) {
  const Endpoint local = ep("10.0.0.1", 1000);
  const Endpoint remote = ep("10.0.0.2", 2000);
  IceAgent agent(true, 1, {"aaaa", "apasswordapasswordapass"});
  agent.add_local_candidate(Candidate::host(local));
  agent.add_remote_candidate(Candidate::host(remote));
  agent.set_remote_credentials({"bbbb", "bpasswordbpasswordbpass"});
  agent.handle_timeout(Instant{});
  auto check = agent.poll_transmit();
  ASSERT_TRUE(check);
  auto request = stun::Message::decode(check->bytes);
  ASSERT_TRUE(request);
  EXPECT_TRUE(stun::verify_integrity(check->bytes, stun::key_of("bpasswordbpasswordbpass")));

  for (const char* key : {"guessed-password", "apasswordapasswordapass"}) {
    stun::Message response;
    response.transaction = request->transaction;
    response.method = stun::kBinding;
    response.message_class = stun::kSuccess;
    response.with_address(stun::kXorMappedAddress, stun::SocketAddress::v4({10, 0, 0, 1}, 1000));
    agent.handle_stun(Instant{} + 10ms, remote, local, response.encode(stun::key_of(key)));
    EXPECT_FALSE(agent.selected_pair()) << key;
    EXPECT_EQ(agent.state(), IceState::kChecking) << key;
  }
}

TEST(IceAgent, CandidateBookkeeping) {
  IceAgent agent(true, 1, {"aaaa", "apasswordapasswordapass"});
  const Endpoint host = ep("10.0.0.1", 1000);
  EXPECT_TRUE(agent.add_local_candidate(Candidate::host(host)));
  EXPECT_FALSE(agent.add_local_candidate(Candidate::host(host))) << "duplicate";
  Candidate tcp = Candidate::host(ep("10.0.0.1", 1001));
  tcp.protocol = Protocol::kTcp;
  EXPECT_FALSE(agent.add_local_candidate(tcp));
  EXPECT_FALSE(agent.add_local_candidate(Candidate::server_reflexive(host, host))) << "redundant";
  auto srflx = agent.add_local_candidate(Candidate::server_reflexive(ep("203.0.113.1", 5), host));
  ASSERT_TRUE(srflx);
  EXPECT_EQ(srflx->kind, CandidateKind::kServerReflexive);
  EXPECT_TRUE(agent.add_local_candidate(Candidate::relayed(ep("198.51.100.1", 6), host)));

  Candidate remote_tcp = Candidate::host(ep("10.0.0.2", 7));
  remote_tcp.protocol = Protocol::kTcp;
  agent.add_remote_candidate(remote_tcp);
  agent.add_remote_candidate(Candidate::host(ep("2001:db8::2", 8)));
  agent.add_remote_candidate(Candidate::host(ep("10.0.0.2", 9)));
  EXPECT_EQ(agent.remote_candidates().size(), 2u) << "TCP is ignored";

  // Checks leave from the host base and from the relayed address, never from the
  // server-reflexive address; the IPv6 candidate has no local partner.
  agent.set_remote_credentials({"bbbb", "bpasswordbpasswordbpass"});
  std::set<std::pair<Endpoint, Endpoint>> paths;
  Instant now{};
  for (int i = 0; i < 10; ++i, now += 50ms) {
    agent.handle_timeout(now);
    while (auto t = agent.poll_transmit())
      paths.insert({t->source, t->destination});
  }
  const std::set<std::pair<Endpoint, Endpoint>> expected = {
      {host, ep("10.0.0.2", 9)}, {ep("198.51.100.1", 6), ep("10.0.0.2", 9)}};
  EXPECT_EQ(paths, expected);
}

}  // namespace
}  // namespace vornalith::rtc
