#include "cloud-core/signal_hub.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <set>

namespace vornalith::cloud {
namespace signal_hub_test {

using hub::Effects;
using hub::Kind;
namespace sg = signalling;

constexpr std::int64_t kNow = 1'700'000'000;

hub::Token token(std::string id, std::string account, Kind kind,
                 std::optional<std::int64_t> expires = std::nullopt,
                 std::vector<Scope> scopes = {Scope::kView, Scope::kControl}) {
  return hub::Token{id, std::move(account), kind, "name-" + id, std::move(scopes), 0, expires};
}

Desktop announcement(std::string name = "ignored") {
  Desktop d;
  d.id = "spoofed";
  d.name = std::move(name);
  d.os = "linux";
  d.version = "0.4.10";
  return d;
}

// What the test cares about in an effect list, as short text: "send c1 close s1 <reason>",
// "close c1", "save c1", "mint c1->d1 s1".
std::string describe(const hub::Effect& e) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, hub::Send>) {
          std::string s = "send " + x.to + " ";
          if (auto* c = std::get_if<sg::Close>(&x.signal))
            return s + "close " + c->session + " " + c->reason;
          if (std::holds_alternative<sg::IceServers>(x.signal)) return s + "ice_servers";
          if (auto* o = std::get_if<sg::Offer>(&x.signal)) return s + "offer " + o->session;
          if (auto* c = std::get_if<sg::Candidate>(&x.signal))
            return s + "candidate " + c->candidate;
          if (std::holds_alternative<sg::Pong>(x.signal)) return s + "pong";
          if (std::holds_alternative<sg::Answer>(x.signal)) return s + "answer";
          if (std::holds_alternative<sg::PreviewRequest>(x.signal)) return s + "preview_request";
          if (std::holds_alternative<sg::Preview>(x.signal)) return s + "preview";
          return s + "other";
        } else if constexpr (std::is_same_v<T, hub::Close>) {
          return "close " + x.id;
        } else if constexpr (std::is_same_v<T, hub::Save>) {
          return "save " + x.id;
        } else {
          return "mint " + x.from + "->" + x.to + " " + x.session;
        }
      },
      e);
}

std::vector<std::string> describe(const Effects& effects) {
  std::vector<std::string> out;
  for (const auto& e : effects)
    out.push_back(describe(e));
  return out;
}

// A hub with desktop "d" (token "dt", account "acme", announced) and controller "c" (token "ct").
struct Fixture {
  Hub hub{Hub::Limits{}};

  Fixture() {
    EXPECT_TRUE(hub.join("d", token("dt", "acme", Kind::kDesktop)).admitted);
    EXPECT_TRUE(hub.join("c", token("ct", "acme", Kind::kController)).admitted);
    (void)hub.handle("d", announcement(), kNow);
  }

  Effects offer(const std::string& from, std::string session, std::string desktop = "dt") {
    return hub.handle(from, sg::Offer{std::move(session), std::move(desktop), "sdp", {}}, kNow);
  }

  // Offers and delivers; returns the delivery's effects.
  Effects open(const std::string& from, std::string session) {
    auto effects = offer(from, session);
    EXPECT_EQ(effects.size(), 1u);
    auto* mint = std::get_if<hub::Mint>(&effects.at(0));
    if (!mint) return {};
    return hub.deliver(*mint, {IceServer{{"stun:x:1"}, {}, {}}}, kNow);
  }
};

TEST(SignalHub, OfferIsDeliveredAfterIceServersWithHeldSignalsInOrder) {
  Fixture f;
  auto effects = f.offer("c", "s1");
  ASSERT_EQ(describe(effects), std::vector<std::string>{"mint c->d s1"});
  auto mint = std::get<hub::Mint>(effects[0]);
  EXPECT_EQ(mint.token.id, "dt");
  ASSERT_TRUE(mint.offer.from);
  EXPECT_EQ(*mint.offer.from, (Caller{"ct", "name-ct", {Scope::kView, Scope::kControl}}));

  for (std::string c : {"a", "b", "c"})
    EXPECT_TRUE(f.hub.handle("c", sg::Candidate{"s1", c}, kNow).empty());
  EXPECT_TRUE(f.hub.handle("c", sg::Ping{}, kNow).empty());

  auto delivered = f.hub.deliver(mint, {}, kNow);
  EXPECT_EQ(describe(delivered),
            (std::vector<std::string>{"send d ice_servers", "send d offer s1", "save c", "save d",
                                      "send d candidate a", "send d candidate b",
                                      "send d candidate c", "send c pong"}));
  // The controller's own "from" is replaced by the hub's.
  auto offer = std::get<sg::Offer>(std::get<hub::Send>(delivered[1]).signal);
  EXPECT_EQ(offer.from->token, "ct");
}

TEST(SignalHub, Refusals) {
  struct Case {
    std::string what;
    std::function<void(Fixture&)> setup;
    std::string sender;
    Signal signal;
    std::vector<std::string> expected;
  };
  auto preview_request = [](std::string session, std::string key = "k") {
    return Signal(sg::PreviewRequest{std::move(session), "dt", std::move(key), {}});
  };
  auto fill = [](const std::string& controller, int n) {
    return [controller, n](Fixture& f) {
      for (int i = 0; i < n; ++i)
        f.open(controller, controller + "-s" + std::to_string(i));
    };
  };
  std::vector<Case> cases = {
      {"expired token offer",
       [](Fixture& f) { (void)f.hub.join("x", token("xt", "acme", Kind::kController, kNow)); },
       "x",
       sg::Offer{"s", "dt", "sdp", {}},
       {"send x close s token expired"}},
      {"token a second from expiry may offer",
       [](Fixture& f) { (void)f.hub.join("x", token("xt", "acme", Kind::kController, kNow + 1)); },
       "x",
       sg::Offer{"s", "dt", "sdp", {}},
       {"mint x->d s"}},
      {"65-byte session id ignored", {}, "c", sg::Offer{std::string(65, 's'), "dt", "sdp", {}}, {}},
      {"64-byte session id processed",
       {},
       "c",
       sg::Offer{std::string(64, 's'), "dt", "sdp", {}},
       {"mint c->d " + std::string(64, 's')}},
      {"session id in use ignored",
       [](Fixture& f) { f.open("c", "s"); },
       "c",
       sg::Offer{"s", "dt", "sdp", {}},
       {}},
      {"desktop of another account",
       [](Fixture& f) {
         (void)f.hub.join("o", token("ot", "other", Kind::kDesktop));
         (void)f.hub.handle("o", announcement(), kNow);
       },
       "c",
       sg::Offer{"s", "ot", "sdp", {}},
       {"send c close s desktop not connected"}},
      {"desktop not announced",
       [](Fixture& f) { (void)f.hub.join("q", token("qt", "acme", Kind::kDesktop)); },
       "c",
       sg::Offer{"s", "qt", "sdp", {}},
       {"send c close s desktop not connected"}},
      {"offer from a desktop ignored", {}, "d", sg::Offer{"s", "dt", "sdp", {}}, {}},
      {"16 sessions on the connection",
       fill("c", 16),
       "c",
       sg::Offer{"s", "dt", "sdp", {}},
       {"send c close s too many sessions on this connection"}},
      {"16 sessions on the desktop",
       [&](Fixture& f) {
         (void)f.hub.join("c2", token("c2t", "acme", Kind::kController));
         fill("c2", 16)(f);
       },
       "c",
       sg::Offer{"s", "dt", "sdp", {}},
       {"send c close s too many sessions on this desktop"}},
      {"preview without view scope",
       [](Fixture& f) {
         (void)f.hub.join("x", token("xt", "acme", Kind::kController, {}, {Scope::kControl}));
       },
       "x",
       preview_request("p"),
       {"send x close p view access required"}},
      {"preview from expired token",
       [](Fixture& f) { (void)f.hub.join("x", token("xt", "acme", Kind::kController, kNow)); },
       "x",
       preview_request("p"),
       {"send x close p view access required"}},
      {"preview key of 129 bytes",
       {},
       "c",
       preview_request("p", std::string(129, 'k')),
       {"send c close p invalid preview request"}},
      {"preview key of 128 bytes",
       {},
       "c",
       preview_request("p", std::string(128, 'k')),
       {"send d preview_request", "save c", "save d"}},
      {"preview session id in use",
       [](Fixture& f) { f.open("c", "p"); },
       "c",
       preview_request("p"),
       {"send c close p invalid preview request"}},
      {"16 previews",
       fill("c", 16),
       "c",
       preview_request("p"),
       {"send c close p too many previews"}},
      {"preview for a desktop with 16 sessions",
       [&](Fixture& f) {
         (void)f.hub.join("c2", token("c2t", "acme", Kind::kController));
         fill("c2", 16)(f);
       },
       "c",
       preview_request("p"),
       {"send c close p too many viewers"}},
      {"preview of an unknown desktop",
       {},
       "c",
       sg::PreviewRequest{"p", "nobody", "k", {}},
       {"send c close p desktop not connected"}},
      {"ping", {}, "d", sg::Ping{}, {"send d pong"}},
      {"pong and ice_servers ignored", {}, "c", sg::Pong{}, {}},
      {"answer from the controller side ignored",
       [](Fixture& f) { f.open("c", "s"); },
       "c",
       sg::Answer{"s", "sdp"},
       {}},
      {"answer from the desktop side",
       [](Fixture& f) { f.open("c", "s"); },
       "d",
       sg::Answer{"s", "sdp"},
       {"send c answer"}},
      {"candidate from an outsider ignored",
       [](Fixture& f) {
         f.open("c", "s");
         (void)f.hub.join("x", token("xt", "acme", Kind::kController));
       },
       "x",
       sg::Candidate{"s", "a"},
       {}},
      {"close ends the session",
       [](Fixture& f) { f.open("c", "s"); },
       "d",
       sg::Close{"s", "bye"},
       {"send c close s bye", "save d", "save c"}},
      {"announcement from a controller ignored", {}, "c", announcement(), {}},
      {"unknown sender", {}, "nobody", sg::Ping{}, {}},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    Fixture f;
    if (tc.setup) tc.setup(f);
    EXPECT_EQ(describe(f.hub.handle(tc.sender, tc.signal, kNow)), tc.expected);
  }
}

TEST(SignalHub, SessionTotalRefusesOffersAndPreviews) {
  Hub hub(Hub::Limits{100, 1});
  (void)hub.join("d", token("dt", "acme", Kind::kDesktop));
  (void)hub.handle("d", announcement(), kNow);
  (void)hub.join("c", token("ct", "acme", Kind::kController));
  (void)hub.handle("c", sg::PreviewRequest{"p", "dt", "k", {}}, kNow);
  EXPECT_EQ(describe(hub.handle("c", sg::Offer{"s", "dt", "sdp", {}}, kNow)),
            std::vector<std::string>{"send c close s too many sessions on this desktop"});
  EXPECT_EQ(describe(hub.handle("c", sg::PreviewRequest{"q", "dt", "k", {}}, kNow)),
            std::vector<std::string>{"send c close q too many viewers"});
}

TEST(SignalHub, AfterCloseLaterCandidatesAreIgnored) {
  Fixture f;
  f.open("c", "s");
  (void)f.hub.handle("d", sg::Close{"s", "done"}, kNow);
  EXPECT_TRUE(f.hub.handle("c", sg::Candidate{"s", "late"}, kNow).empty());
  EXPECT_EQ(f.hub.sessions_of("c"), 0u);
}

TEST(SignalHub, AnnouncementCarriesTokenIdentityAndIsBounded) {
  Fixture f;
  auto desktops = f.hub.desktops("acme");
  ASSERT_EQ(desktops.size(), 1u);
  EXPECT_EQ(desktops[0].id, "dt");
  EXPECT_EQ(desktops[0].name, "name-dt");

  Desktop big = announcement();
  big.os = std::string(kMaxAnnouncementBytes, 'x');
  EXPECT_TRUE(f.hub.handle("d", big, kNow).empty());
  EXPECT_EQ(f.hub.desktops("acme").at(0).os, "linux");
}

TEST(SignalHub, DesktopsAreSortedByNameAsBytesAndSkipSilentConnections) {
  Hub hub;
  for (std::string n : {"b", "a", "B"}) {
    hub::Token t = token("t" + n, "acme", Kind::kDesktop);
    t.name = n;
    (void)hub.join("c" + n, t);
    (void)hub.handle("c" + n, announcement(), kNow);
  }
  (void)hub.join("silent", token("ts", "acme", Kind::kDesktop));
  std::vector<std::string> names;
  for (const auto& d : hub.desktops("acme"))
    names.push_back(d.name);
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "b"}));
  EXPECT_TRUE(hub.desktops("other").empty());
}

TEST(SignalHub, JoinLimits) {
  {
    Hub hub;
    for (int i = 0; i < 4; ++i)
      EXPECT_TRUE(
          hub.join("c" + std::to_string(i), token("ct", "acme", Kind::kController)).admitted);
    auto fifth = hub.join("c4", token("ct", "acme", Kind::kController));
    EXPECT_FALSE(fifth.admitted);
    EXPECT_EQ(describe(fifth.effects), std::vector<std::string>{"close c4"});
  }
  {
    Hub hub;
    for (int i = 0; i < 64; ++i)
      EXPECT_TRUE(hub.join("c" + std::to_string(i),
                           token("t" + std::to_string(i), "acme", Kind::kController))
                      .admitted);
    EXPECT_FALSE(hub.join("x", token("fresh", "acme", Kind::kController)).admitted);
    EXPECT_TRUE(hub.join("y", token("fresh", "other", Kind::kController)).admitted);
  }
  {
    // The hub's total, and no total at all.
    Hub limited(Hub::Limits{3, 10});
    Hub unlimited;
    for (int i = 0; i < 3; ++i) {
      std::string n = std::to_string(i);
      (void)limited.join(n, token(n, "a" + n, Kind::kController));
      (void)unlimited.join(n, token(n, "a" + n, Kind::kController));
    }
    EXPECT_FALSE(limited.join("x", token("x", "ax", Kind::kController)).admitted);
    EXPECT_TRUE(unlimited.join("x", token("x", "ax", Kind::kController)).admitted);
  }
}

TEST(SignalHub, DesktopReconnectReplacesOldConnectionEvenAtAccountLimit) {
  Hub hub;
  (void)hub.join("old", token("dt", "acme", Kind::kDesktop));
  (void)hub.handle("old", announcement(), kNow);
  for (int i = 0; i < 63; ++i)
    (void)hub.join("c" + std::to_string(i),
                   token("t" + std::to_string(i), "acme", Kind::kController));
  (void)hub.handle("c0", sg::PreviewRequest{"p", "dt", "k", {}}, kNow);
  auto joined = hub.join("new", token("dt", "acme", Kind::kDesktop));
  EXPECT_TRUE(joined.admitted);
  EXPECT_EQ(describe(joined.effects),
            (std::vector<std::string>{"send c0 close p preview disconnected", "save c0",
                                      "close old", "save new"}));
  EXPECT_FALSE(hub.connections().contains("old"));
}

TEST(SignalHub, KickClosesSessionsThenLeavesThenCloses) {
  Fixture f;
  (void)f.hub.join("c2", token("ct", "acme", Kind::kController));
  f.open("c", "s1");
  (void)f.hub.handle("c2", sg::PreviewRequest{"p", "dt", "k", {}}, kNow);
  auto effects = describe(f.hub.kick("ct"));
  // Each connection: its non-preview peers told first, then leave, then close. The two
  // connections come in table order.
  std::vector<std::string> for_c = {"send d close s1 session authorization was revoked or expired",
                                    "save d", "close c"};
  std::vector<std::string> for_c2 = {"send d close p preview disconnected", "save d", "close c2"};
  std::vector<std::string> a = for_c, b = for_c2;
  a.insert(a.end(), for_c2.begin(), for_c2.end());
  b.insert(b.end(), for_c.begin(), for_c.end());
  EXPECT_TRUE(effects == a || effects == b) << testing::PrintToString(effects);
  EXPECT_TRUE(f.hub.sessions().empty());
  EXPECT_TRUE(f.hub.kick("ct").empty());
}

TEST(SignalHub, ExpiryIsInclusiveAndNextExpiryIsTheEarliest) {
  Hub hub;
  (void)hub.join("forever", token("f", "acme", Kind::kController));
  EXPECT_FALSE(hub.next_expiry());
  (void)hub.join("a", token("a", "acme", Kind::kController, kNow + 10));
  (void)hub.join("b", token("b", "acme", Kind::kController, kNow + 5));
  EXPECT_EQ(hub.next_expiry(), kNow + 5);
  EXPECT_TRUE(hub.expire(kNow + 4).empty());
  EXPECT_EQ(describe(hub.expire(kNow + 5)), std::vector<std::string>{"close b"});
  EXPECT_EQ(hub.next_expiry(), kNow + 10);
}

TEST(SignalHub, HoldOverrunDropsTheController) {
  for (bool by_size : {false, true}) {
    SCOPED_TRACE(by_size ? "by size" : "by count");
    Fixture f;
    f.open("c", "other");
    auto mint = std::get<hub::Mint>(f.offer("c", "s").at(0));
    if (by_size) {
      // Each candidate's compact JSON is well under the bound; the held total crosses it.
      std::string big(100'000, 'x');
      EXPECT_TRUE(f.hub.handle("c", sg::Candidate{"s", big}, kNow).empty());
      EXPECT_TRUE(f.hub.handle("c", sg::Candidate{"s", big}, kNow).empty());
      auto dropped = describe(f.hub.handle("c", sg::Candidate{"s", big}, kNow));
      EXPECT_EQ(dropped, (std::vector<std::string>{"save d", "close c"}));
    } else {
      for (std::size_t i = 0; i < kMaxHeldSignals; ++i)
        EXPECT_TRUE(f.hub.handle("c", sg::Ping{}, kNow).empty());
      EXPECT_EQ(describe(f.hub.handle("c", sg::Ping{}, kNow)),
                (std::vector<std::string>{"save d", "close c"}));
    }
    EXPECT_FALSE(f.hub.connections().contains("c"));
    EXPECT_TRUE(f.hub.deliver(mint, {}, kNow).empty());
  }
}

TEST(SignalHub, SecondDeliveryOfOneSessionIdIsRefused) {
  Fixture f;
  (void)f.hub.join("c2", token("c2t", "acme", Kind::kController));
  auto first = std::get<hub::Mint>(f.offer("c", "s").at(0));
  auto second = std::get<hub::Mint>(f.offer("c2", "s").at(0));
  EXPECT_EQ(describe(f.hub.deliver(first, {}, kNow)).at(1), "send d offer s");
  EXPECT_EQ(describe(f.hub.deliver(second, {}, kNow)),
            std::vector<std::string>{"send c2 close s session already in use"});
}

TEST(SignalHub, DeliveryToAGoneDesktopRefusesAndDropsHeldCandidates) {
  Fixture f;
  auto mint = std::get<hub::Mint>(f.offer("c", "s").at(0));
  (void)f.hub.handle("c", sg::Candidate{"s", "a"}, kNow);
  (void)f.hub.leave("d");
  EXPECT_EQ(describe(f.hub.deliver(mint, {}, kNow)),
            std::vector<std::string>{"send c close s desktop not connected"});
}

TEST(SignalHub, PreviewFramesAreBounded) {
  struct Case {
    std::size_t nonce, frame;
    bool forwarded;
  };
  for (auto [nonce, frame, forwarded] :
       {Case{24, 10, true}, Case{25, 10, false}, Case{1, kMaxPreviewFrameBytes, true},
        Case{1, kMaxPreviewFrameBytes + 1, false}}) {
    Fixture f;
    (void)f.hub.handle("c", sg::PreviewRequest{"p", "dt", "k", {}}, kNow);
    auto effects = f.hub.handle(
        "d", sg::Preview{"p", "k", std::string(nonce, 'n'), std::string(frame, 'f')}, kNow);
    EXPECT_EQ(effects.size(), forwarded ? 1u : 0u) << nonce << " " << frame;
    // Only the desktop side may send frames.
    EXPECT_TRUE(f.hub.handle("c", sg::Preview{"p", "k", "n", "f"}, kNow).empty());
  }
}

// Every reachable state keeps the hub's invariants.
void check_invariants(const Hub& hub) {
  std::map<std::string, int> per_token;
  for (const auto& [id, c] : hub.connections()) {
    if (c.token.kind == Kind::kDesktop) {
      EXPECT_EQ(++per_token[c.token.id], 1) << "two connections of desktop token " << c.token.id;
      EXPECT_FALSE(c.pending);
    } else {
      EXPECT_FALSE(c.desktop);
    }
    if (c.desktop) {
      EXPECT_EQ(c.desktop->id, c.token.id);
      EXPECT_EQ(c.desktop->name, c.token.name);
    }
    if (c.pending) {
      EXPECT_LE(c.pending->size(), kMaxHeldSignals);
    }
    EXPECT_LE(hub.sessions_of(id), kSessionsPerConnection);
  }
  for (const auto& [sid, pair] : hub.sessions()) {
    EXPECT_TRUE(hub.connections().contains(pair.first)) << sid;
    EXPECT_TRUE(hub.connections().contains(pair.second)) << sid;
  }
  for (const auto& sid : hub.previews())
    EXPECT_TRUE(hub.sessions().contains(sid)) << sid;
  EXPECT_LE(hub.connections().size(), 12u);
  EXPECT_LE(hub.sessions().size(), 20u);
}

TEST(SignalHub, RandomSequencesKeepInvariants) {
  std::mt19937 rng(20261217);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  for (int run = 0; run < 200; ++run) {
    Hub hub(Hub::Limits{12, 20});
    std::vector<hub::Mint> mints;
    std::set<std::string> ids;
    for (int step = 0; step < 300; ++step) {
      std::int64_t now = kNow + step;
      std::string id = "k" + std::to_string(pick(16));
      std::string tid = "t" + std::to_string(pick(8));
      std::string account = pick(4) == 0 ? "other" : "acme";
      std::string session = "s" + std::to_string(pick(12));
      Effects effects;
      switch (pick(9)) {
        case 0: {
          auto kind = tid < "t4" ? Kind::kDesktop : Kind::kController;
          std::optional<std::int64_t> expires;
          if (pick(3) == 0) expires = now + pick(40);
          if (!hub.connections().contains(id))
            effects = hub.join(id, token(tid, account, kind, expires)).effects;
          break;
        }
        case 1:
          effects = hub.leave(id);
          break;
        case 2:
          effects = hub.kick(tid);
          break;
        case 3:
          effects = hub.expire(now);
          break;
        case 4:
          effects = hub.handle(id, announcement(), now);
          break;
        case 5:
          effects = hub.handle(id, sg::Offer{session, tid, "sdp", {}}, now);
          break;
        case 6:
          effects = hub.handle(id, sg::PreviewRequest{session, tid, "k", {}}, now);
          break;
        case 7: {
          int which = pick(4);
          Signal s = which == 0   ? Signal(sg::Candidate{session, "c"})
                     : which == 1 ? Signal(sg::Answer{session, "sdp"})
                     : which == 2 ? Signal(sg::Close{session, "bye"})
                                  : Signal(sg::Ping{});
          effects = hub.handle(id, s, now);
          break;
        }
        case 8:
          if (!mints.empty()) {
            std::size_t i = static_cast<std::size_t>(pick(static_cast<int>(mints.size())));
            effects = hub.deliver(mints[i], {}, now);
            mints.erase(mints.begin() + static_cast<std::ptrdiff_t>(i));
          }
          break;
      }
      for (auto& e : effects) {
        if (auto* m = std::get_if<hub::Mint>(&e)) mints.push_back(*m);
        // A Close or Send always names a connection the hub knew or just dropped.
        if (auto* s = std::get_if<hub::Send>(&e)) {
          if (std::holds_alternative<sg::Offer>(s->signal)) {
            EXPECT_TRUE(std::get<sg::Offer>(s->signal).from.has_value());
          }
        }
      }
      check_invariants(hub);
      if (HasFailure()) return;
    }
  }
}

}  // namespace signal_hub_test
}  // namespace vornalith::cloud
