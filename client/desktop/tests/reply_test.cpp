// The pure parts of sessions and routes: reply records and their framing, pixel to logical
// units, what of a viewer's text reaches standard error, effective scopes and the live gate.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/desktop/context.hpp"
#include "client/desktop/routes.hpp"
#include "client/session/reply.hpp"
#include "client/session/serve.hpp"
#include "proto/json/codec.hpp"

namespace vornalith::client {
namespace {

using session::Bytes;
using session::Payload;

TEST(Reply, PayloadsAreFramedInChunksThatBeginWithTheRequestId) {
  struct Case {
    std::size_t payload;
    std::vector<std::size_t> messages;
  } cases[] = {
      {0, {}},
      {1, {9}},
      {65'528, {65'536}},
      {65'529, {65'536, 9}},
      {3 * 65'528 + 5, {65'536, 65'536, 65'536, 13}},
  };
  for (const auto& c : cases) {
    Bytes payload(c.payload);
    for (std::size_t i = 0; i < payload.size(); ++i)
      payload[i] = static_cast<std::uint8_t>(i * 7);
    auto messages = session::chunks(0x0102030405060708, payload);
    std::vector<std::size_t> sizes;
    Bytes joined;
    for (const auto& m : messages) {
      sizes.push_back(m.size());
      EXPECT_EQ(Bytes(m.begin(), m.begin() + 8), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
      joined.insert(joined.end(), m.begin() + 8, m.end());
    }
    EXPECT_EQ(sizes, c.messages) << c.payload;
    EXPECT_EQ(joined, payload) << c.payload;
  }
  EXPECT_EQ(session::chunks(1, Bytes{42}).front(), (Bytes{0, 0, 0, 0, 0, 0, 0, 1, 42}));
}

TEST(Reply, TheReplyRecordOfEachOutcome) {
  auto ok = session::answer(5, Payload{Bytes(3, 1), std::nullopt});
  EXPECT_EQ(json::to_string(Control(ok.first)), R"({"type":"reply","id":5,"ok":true,"bytes":3})");
  EXPECT_EQ(ok.second.size(), 3u);

  auto failed = session::answer(6, Error("outer", {"inner"}));
  EXPECT_EQ(json::to_string(Control(failed.first)),
            R"({"type":"reply","id":6,"ok":false,"error":"outer: inner","bytes":0})");

  auto largest = session::answer(7, Payload{Bytes(session::kMaxReplyPayload), std::nullopt});
  EXPECT_TRUE(largest.first.ok);
  EXPECT_EQ(largest.second.size(), session::kMaxReplyPayload);
  auto larger = session::answer(8, Payload{Bytes(session::kMaxReplyPayload + 1), std::nullopt});
  EXPECT_EQ(larger.first.error, "reply exceeds 32 MiB");
  EXPECT_TRUE(larger.second.empty());

  // 1023 ASCII characters and then "é" (two bytes): the cut keeps whole characters.
  auto long_error = session::answer(9, Error(std::string(1023, 'a') + "éé"));
  EXPECT_EQ(*long_error.first.error, std::string(1023, 'a') + "é");
}

TEST(Reply, ScopesAreNamedInRefusals) {
  EXPECT_FALSE(session::allowed({Scope::kView, Scope::kControl}, Scope::kControl));
  EXPECT_EQ(session::allowed({Scope::kView}, Scope::kControl)->message(),
            "this session lacks the Control scope");
  EXPECT_EQ(session::allowed({}, Scope::kView)->message(), "this session lacks the View scope");
}

TEST(Reply, AccessibilityAnswersAreConvertedToLogicalUnits) {
  struct Case {
    bridge::Screen screen;
    std::string in;
    std::string out;
  } cases[] = {
      {{0, 1280, 800, 2560, 1600},
       R"({"elements":[{"x":201,"y":-3,"width":"7","name":"ok"}],"apps":[{"windows":[{"width":640,"x":1.5}]}]})",
       R"({"apps":[{"windows":[{"width":320.0,"x":1.0}]}],"elements":[{"name":"ok","width":"7","x":101.0,"y":-2.0}]})"},
      // Nothing to convert, or no factor: unchanged.
      {{0, 1280, 800, 2560, 1600}, R"({"tree":{"x":5}})", R"({"tree":{"x":5}})"},
      {{0, 0, 0, 2560, 1600}, R"({"elements":[{"x":5}]})", R"({"elements":[{"x":5}]})"},
      {{0, 1280, 800, 0, 0}, R"({"elements":[{"x":5}]})", R"({"elements":[{"x":5}]})"},
      {{0, 1280, 800, 2560, 1600},
       R"({"elements":{"x":5},"apps":[7]})",
       R"({"apps":[7],"elements":{"x":5}})"},
  };
  for (const auto& c : cases) {
    auto converted = session::logical(json::parse(c.in).value(), c.screen);
    EXPECT_EQ(json::to_string(converted), c.out) << c.in;
  }
}

TEST(Routes, AViewersTextIsEscapedAndCappedBeforeItIsShown) {
  EXPECT_EQ(desktop::shown("bye\nnow\x1b[2J\t\r\x7f"), "bye\\nnow\\u001b[2J\\t\\r\\u007f");
  EXPECT_EQ(desktop::shown("\xc2\x9b"
                           "31m é"),
            "\\u009b31m é");
  EXPECT_EQ(desktop::shown("bad \xff byte"), "bad \xef\xbf\xbd byte");
  std::string shown = desktop::shown(std::string(5000, 'x'));
  EXPECT_EQ(shown, std::string(desktop::kMaxShownText, 'x') + "…");
}

TEST(Session, EffectiveScopesFollowTheCallerTheLeaseAndTheSwitches) {
  using V = std::vector<Scope>;
  Config config = Config::defaults();
  const V all = {Scope::kView, Scope::kControl, Scope::kShell, Scope::kAdmin};
  EXPECT_EQ(session::effective_scopes(all, std::nullopt, config), all);
  EXPECT_EQ(session::effective_scopes(all, V{Scope::kView, Scope::kAdmin}, config),
            (V{Scope::kView, Scope::kAdmin}));
  config.control = false;
  config.shell = false;
  EXPECT_EQ(session::effective_scopes(all, std::nullopt, config), (V{Scope::kView, Scope::kAdmin}));
  EXPECT_EQ(session::effective_scopes({Scope::kControl, Scope::kView, Scope::kView}, std::nullopt,
                                      Config::defaults()),
            (V{Scope::kControl, Scope::kView, Scope::kView}));
}

TEST(Live, SixteenTicketsThenRefusalsAndUpdatesCloseTheGate) {
  auto gate = std::make_shared<desktop::LiveGate>(desktop::LiveCount(0));
  std::vector<desktop::Live> tickets;
  for (int i = 0; i < 16; ++i) {
    auto ticket = desktop::Live::take(gate);
    ASSERT_TRUE(std::holds_alternative<desktop::Live>(ticket));
    tickets.push_back(std::get<desktop::Live>(std::move(ticket)));
  }
  EXPECT_EQ(gate->count(), 16u);
  auto refused = desktop::Live::take(gate);
  EXPECT_EQ(std::get<std::string>(refused), "too many sessions on this desktop");
  EXPECT_FALSE(gate->set_updating(true));  // sessions are live
  tickets.clear();
  EXPECT_EQ(gate->count(), 0u);
  EXPECT_TRUE(gate->set_updating(true));
  EXPECT_EQ(std::get<std::string>(desktop::Live::take(gate)),
            "this computer is updating; it is back in a minute");
  EXPECT_EQ(gate->count(), std::nullopt);
  EXPECT_TRUE(gate->set_updating(false));
  EXPECT_TRUE(std::holds_alternative<desktop::Live>(desktop::Live::take(gate)));
  EXPECT_EQ(gate->count(), 0u);
}

}  // namespace
}  // namespace vornalith::client
