#include "cloud-core/hub_effects.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace vornalith::cloud {
namespace hub_effects_test {

namespace sg = signalling;
constexpr std::int64_t kNow = 1'700'000'000;

// Sockets that record what they were given; a socket listed in `full` refuses every signal.
struct RecordingSockets : Sockets {
  std::vector<std::string> log;
  std::set<std::string> full;
  bool send(std::string_view sv, const Signal& signal) override {
    std::string id(sv);
    if (full.contains(id)) {
      log.push_back("refused " + id);
      return false;
    }
    log.push_back("send " + id + " " + json::to_string(signal));
    return true;
  }
  void close(std::string_view id) override { log.push_back("close " + std::string(id)); }
};

hub::Token token(std::string id, hub::Kind kind) {
  return hub::Token{id, "acme", kind, "n" + id, {Scope::kView}, 0, std::nullopt};
}

struct Fixture {
  HubHost host;
  RecordingSockets sockets;
  std::vector<std::string> minted_for;

  Fixture() {
    (void)host.hub.join("d", token("dt", hub::Kind::kDesktop));
    (void)host.hub.join("c", token("ct", hub::Kind::kController));
    Desktop d;
    d.os = "linux";
    (void)host.hub.handle("d", d, kNow);
  }
  void apply(hub::Effects effects) {
    apply_effects(
        host, sockets,
        [&](const hub::Token& t) {
          minted_for.push_back(t.id);
          return std::vector<IceServer>{IceServer{{"stun:h:1"}, {}, {}}};
        },
        [] { return kNow; }, std::move(effects));
  }
};

TEST(HubEffects, MintDeliversIceServersThenOfferThenHeldSignals) {
  Fixture f;
  auto effects = f.host.hub.handle("c", sg::Offer{"s", "dt", "v=0", {}}, kNow);
  (void)f.host.hub.handle("c", sg::Candidate{"s", "a"}, kNow);
  f.apply(std::move(effects));
  EXPECT_EQ(f.minted_for, std::vector<std::string>{"dt"});
  ASSERT_EQ(f.sockets.log.size(), 3u);
  EXPECT_EQ(f.sockets.log[0], R"(send d {"type":"ice_servers","servers":[{"urls":["stun:h:1"]}]})");
  EXPECT_EQ(f.sockets.log[1].substr(0, 30), R"(send d {"type":"offer","sessio)");
  EXPECT_EQ(f.sockets.log[2], R"(send d {"type":"candidate","session":"s","candidate":"a"})");
}

TEST(HubEffects, RefusedSendLeavesTheHubClosesAndRunsItsEffectsLast) {
  Fixture f;
  (void)f.host.hub.join("c2", token("c2t", hub::Kind::kController));
  (void)f.host.hub.handle("c2", sg::PreviewRequest{"p", "dt", "k", {}}, kNow);
  f.sockets.full.insert("d");
  // A ping to the desktop fails; the desktop leaves, which tells the preview peer, after the
  // signal to "c" that was queued before.
  f.apply({hub::Send{"d", sg::Ping{}}, hub::Send{"c", sg::Pong{}}});
  EXPECT_EQ(f.sockets.log,
            (std::vector<std::string>{
                "refused d", "close d", R"(send c {"type":"pong"})",
                R"(send c2 {"type":"close","session":"p","reason":"preview disconnected"})"}));
  EXPECT_FALSE(f.host.hub.connections().contains("d"));
}

}  // namespace hub_effects_test
}  // namespace vornalith::cloud
