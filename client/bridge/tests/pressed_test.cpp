#include <gtest/gtest.h>

#include <string>

#include "client/bridge/pressed.hpp"

namespace vornalith::bridge {
namespace {

Input key(std::string name, bool down) {
  return input::Key{std::move(name), down};
}
Input button(Button b, bool down) {
  return input::Button{b, down};
}

std::set<Held> held_of(const Pressed& pressed, std::uint64_t owner) {
  auto found = pressed.held().find(owner);
  return found == pressed.held().end() ? std::set<Held>{} : found->second;
}

TEST(Pressed, RecordsOnlyKeysAndButtonsByTheirPositionAndNormalisedName) {
  auto records = Pressed::records(
      {input::Move{1, 2}, key("Ctrl", true), input::Text{"x"}, button(Button::kLeft, false)});
  EXPECT_EQ(records, (std::vector<HeldRecord>{{1, Held(std::string("control")), true},
                                              {3, Held(Button::kLeft), false}}));
}

TEST(Pressed, AdmissionLimits) {
  Pressed pressed;
  std::vector<Input> many;
  for (int i = 0; i < 256; ++i)
    many.push_back(key("k" + std::to_string(i), true));
  pressed.sent(1, 7, Pressed::records(many));
  pressed.completed(1, std::nullopt, {});
  ASSERT_EQ(held_of(pressed, 7).size(), 256u);

  struct Case {
    const char* name;
    std::uint64_t owner;
    std::vector<Input> events;
    std::optional<std::string> refusal;
  };
  const std::vector<Case> cases = {
      {"a 257th key", 7, {key("new", true)}, "too many held inputs"},
      {"a key already held", 7, {key("k3", true)}, std::nullopt},
      {"only releases", 7, {key("k3", false), key("new", false)}, std::nullopt},
      {"a release does not make room",
       7,
       {key("k3", false), key("new", true)},
       "too many held inputs"},
      {"another owner", 8, {key("new", true)}, std::nullopt},
      {"64-byte name", 8, {key(std::string(64, 'a'), true)}, std::nullopt},
      {"65-byte name", 8, {key(std::string(65, 'a'), false)}, "key name is too long"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pressed.refuse(c.owner, Pressed::records(c.events)), c.refusal) << c.name;
  }

  // The same new key pressed twice counts once.
  Pressed near_full;
  std::vector<Input> held255(many.begin(), many.end() - 1);
  near_full.sent(1, 7, Pressed::records(held255));
  near_full.completed(1, std::nullopt, {});
  EXPECT_EQ(near_full.refuse(7, Pressed::records({key("z", true), key("Z", true)})), std::nullopt);
}

TEST(Pressed, CompletionFollowsTheOutcomeOfEachEvent) {
  using Outcome = OperationError::Outcome;
  struct Case {
    const char* name;
    std::optional<OperationError> error;
    std::vector<std::uint32_t> failed;
    std::set<Held> held;
  };
  // Owner 1 holds "a"; the request presses "b" (index 0) and releases "a" (index 1).
  const std::vector<Case> cases = {
      {"all applied", std::nullopt, {}, {Held(std::string("b"))}},
      {"press rejected", OperationError{Outcome::kRejected, "no"}, {0}, {}},
      {"press of unknown outcome",
       OperationError{Outcome::kUnknown, "?"},
       {0},
       {Held(std::string("b"))}},
      {"release failed",
       OperationError{Outcome::kRejected, "no"},
       {1},
       {Held(std::string("a")), Held(std::string("b"))}},
  };
  for (const auto& c : cases) {
    Pressed pressed;
    pressed.sent(1, 1, Pressed::records({key("a", true)}));
    pressed.completed(1, std::nullopt, {});
    pressed.sent(2, 1, Pressed::records({key("b", true), key("a", false)}));
    pressed.completed(2, c.error, c.failed);
    EXPECT_EQ(held_of(pressed, 1), c.held) << c.name;
    EXPECT_EQ(pressed.held().contains(1), !c.held.empty()) << c.name;
    EXPECT_TRUE(pressed.pending().empty()) << c.name;
  }
}

TEST(Pressed, ReleasedEventsDropOwnersAndKeepWhatFailed) {
  Pressed pressed;
  pressed.sent(1, 1, Pressed::records({key("a", true)}));
  pressed.completed(1, std::nullopt, {});
  pressed.sent(2, 2, Pressed::records({button(Button::kRight, true)}));
  pressed.completed(2, std::nullopt, {});
  pressed.sent(3, 1, Pressed::records({key("b", true)}));

  pressed.released(1, {input::Move{0, 0}}, 99);
  EXPECT_FALSE(pressed.held().contains(1));
  EXPECT_FALSE(pressed.pending().contains(3));
  EXPECT_TRUE(pressed.held().contains(2));

  pressed.released(std::nullopt, {key("Shift", false), input::Text{"t"}}, 50);
  ASSERT_EQ(pressed.held().size(), 1u);
  EXPECT_EQ(held_of(pressed, 50), (std::set<Held>{Held(std::string("shift"))}));
}

TEST(Pressed, TakeReleasesEverythingHeldOrInFlightUnderOneNewOwner) {
  Pressed pressed;
  EXPECT_FALSE(pressed.take(10, 11)) << "nothing held, nothing to release";

  pressed.sent(1, 1, Pressed::records({button(Button::kLeft, true)}));
  pressed.completed(1, std::nullopt, {});
  pressed.sent(2, 3, Pressed::records({key("q", true), key("w", false)}));  // in flight
  auto release = pressed.take(20, 21);
  ASSERT_TRUE(release);
  EXPECT_EQ(release->id, 20u);
  EXPECT_EQ(release->owner, 21u);
  EXPECT_FALSE(release->screen);
  std::set<Held> released;
  for (const auto& event : release->events) {
    if (auto* k = std::get_if<input::Key>(&event)) {
      EXPECT_FALSE(k->down);
      released.insert(k->key);
    } else {
      EXPECT_FALSE(std::get<input::Button>(event).down);
      released.insert(std::get<input::Button>(event).button);
    }
  }
  EXPECT_EQ(released, (std::set<Held>{Held(Button::kLeft), Held(std::string("q"))}));
  EXPECT_EQ(pressed.held().size(), 1u);
  EXPECT_EQ(pressed.pending().size(), 1u);

  // The new bridge applies both releases: nothing is left.
  pressed.completed(20, std::nullopt, {});
  EXPECT_TRUE(pressed.held().empty());
  EXPECT_TRUE(pressed.pending().empty());
}

}  // namespace
}  // namespace vornalith::bridge
