// The X11 back end against a real X server (Xvfb) and a recording client; xdotool reads the
// pointer back as an independent witness.
#include "bridge/input/held.hpp"
#include "bridge/input/injector.hpp"
#include "bridge/input/input_thread.hpp"
#include "bridge/input/tests/desktop_support.hpp"

#include <gtest/gtest.h>

#include "bridge/input/tests/events.hpp"

#include <cstdio>
#include <memory>

namespace vornalith::bridge::input {
namespace {

using testing::button_event;
using testing::key_event;
using namespace std::chrono_literals;
using testing::Child;
using testing::Seen;
using vornalith::input::Key;
using vornalith::input::Move;
using vornalith::input::Scroll;
using vornalith::input::Text;

constexpr long kShiftL = 0xffe1;

std::string xdotool_location() {
  std::string out;
  if (FILE* p = popen("xdotool getmouselocation", "r")) {
    char buf[256];
    while (fgets(buf, sizeof buf, p))
      out += buf;
    pclose(p);
  }
  return out.substr(0, out.find(" screen:"));
}

class X11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("WAYLAND_DISPLAY");
    ASSERT_TRUE(xvfb_.ready()) << xvfb_.why_not();
    recorder_ = std::make_unique<Child>(std::vector<std::string>{
        "/usr/bin/python3", (testing::here() / "x11_recorder.py").string()});
    ASSERT_EQ(recorder_->line(), "ready");
    backend_ = injector(platform_);
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<X11Input>>(backend_))
        << std::get<Error>(backend_).joined();
  }

  Injected send(const vornalith::Input& e) { return inject(backend_, platform_, e); }

  // The next `count` events the client saw.
  std::vector<Seen> seen(std::size_t count) {
    std::vector<Seen> out;
    while (out.size() < count) {
      auto line = recorder_->line();
      if (!line) {
        ADD_FAILURE() << "the client saw " << out.size() << " of " << count << " events";
        break;
      }
      if (auto s = Seen::parse(*line)) out.push_back(*s);
    }
    return out;
  }

  // Everything the client sees up to a pointer motion that the test sends as a marker.
  std::vector<Seen> drain() {
    ++marker_;
    EXPECT_FALSE(send(Move{marker_, marker_}));
    std::vector<Seen> out;
    while (auto line = recorder_->line()) {
      auto s = Seen::parse(*line);
      if (!s) continue;
      if (s->type == "motion") return out;
      out.push_back(*s);
    }
    ADD_FAILURE() << "the marker did not arrive";
    return out;
  }

  // The keysyms of the key presses up to the marker, Shift left out; every press is released.
  std::vector<std::uint32_t> typed() {
    std::vector<std::uint32_t> out;
    int down = 0;
    for (const Seen& s : drain()) {
      EXPECT_EQ(s.type, "key");
      down += s.down ? 1 : -1;
      if (s.down && s.b != kShiftL) out.push_back(static_cast<std::uint32_t>(s.b));
    }
    EXPECT_EQ(down, 0);
    return out;
  }

  testing::Xvfb xvfb_;
  std::unique_ptr<Child> recorder_;
  Platform platform_;
  Backend backend_ = TestBackend{};
  std::int32_t marker_ = 0;
};

struct NamedKey {
  std::string name;
  long keycode;  // 0: any
  long keysym;
};

TEST_F(X11Test, KeyNamesReachTheClientAsTheirKeys) {
  const NamedKey rows[] = {
      {"a", 38, 'a'},         {"A", 38, 'a'},  // the key, not a capital
      {"1", 10, '1'},         {"kp5", 84, 0},      {"enter", 0, 0xff0d},  {"Return", 0, 0xff0d},
      {"kpenter", 0, 0xff0d}, {"tab", 0, 0xff09},  {"esc", 0, 0xff1b},    {"backspace", 0, 0xff08},
      {"delete", 0, 0xffff},  {"space", 0, 0x20},  {"up", 0, 0xff52},     {"pagedown", 0, 0xff56},
      {"shift", 0, 0xffe1},   {"CTRL", 0, 0xffe3}, {"option", 0, 0xffe9}, {"super", 0, 0xffeb},
      {"cmd", 0, 0xffeb},     {"kp/", 0, '/'},     {"kp=", 0, '='},       {"f1", 0, 0xffbe},
      {"F012", 0, 0xffc9},    {"f+7", 0, 0xffc4},
  };
  for (const NamedKey& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_FALSE(send(key_event(row.name, true)));
    ASSERT_FALSE(send(key_event(row.name, false)));
    auto events = seen(2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_TRUE(events[0].down);
    EXPECT_FALSE(events[1].down);
    EXPECT_EQ(events[0].a, events[1].a);
    if (row.keycode) {
      EXPECT_EQ(events[0].a, row.keycode);
    }
    if (row.keysym) {
      EXPECT_EQ(events[0].b, row.keysym);
    }
  }
}

TEST_F(X11Test, UnknownNamesAreRefusedWithTheirQuotedName) {
  for (const std::string name : {"Foo", " a", "!", "f13", "\xc3\x84", "say \"hi\""}) {
    auto error = send(key_event(name, true));
    ASSERT_TRUE(error);
    std::string quoted;
    json::append_string(quoted, name);
    EXPECT_EQ(error->operation(),
              (OperationError{OperationError::Outcome::kRejected, "unknown key " + quoted}));
  }
}

struct TypedText {
  std::string name;
  std::string text;
  std::vector<std::uint32_t> keysyms;
};

TEST_F(X11Test, TextArrivesAsItsCharacters) {
  const TypedText rows[] = {
      {"ascii", "Hi, you!", {'H', 'i', ',', ' ', 'y', 'o', 'u', '!'}},
      {"accented", "\xc3\xa9t\xc3\xa9 \xc3\x85", {0xe9, 't', 0xe9, ' ', 0xc5}},
      {"cjk", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", {0x10065e5, 0x100672c, 0x1008a9e}},
      {"emoji", "\xf0\x9f\x98\x80\xf0\x9f\x8e\x89", {0x101f600, 0x101f389}},
      {"combining", "e\xcc\x81", {'e', 0x1000301}},
      {"line feed and tab", "a\nb\tc", {'a', 0xff0d, 'b', 0xff09, 'c'}},
  };
  for (const TypedText& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_FALSE(send(Text{row.text}));
    EXPECT_EQ(typed(), row.keysyms);
  }
}

// UTF-8 of one code point.
std::string utf8(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xc0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xe0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  }
  return out;
}

TEST_F(X11Test, ALongTextArrivesWhole) {
  // Ten thousand characters: ASCII, line feeds and tabs, accented Latin, CJK, emoji and a
  // combining mark, each with the keysym the client must see.
  const std::vector<std::pair<char32_t, std::uint32_t>> pool = {
      {U'\n', 0xff0d},
      {U'\t', 0xff09},
      {U'\u00e9', 0xe9},
      {U'\u00e8', 0xe8},
      {U'\u00fc', 0xfc},
      {U'\u00df', 0xdf},
      {U'\u00f1', 0xf1},
      {U'\u00c7', 0xc7},
      {U'\u65e5', 0x10065e5},
      {U'\u672c', 0x100672c},
      {U'\u8a9e', 0x1008a9e},
      {U'\U0001f600', 0x101f600},
      {U'\U0001f389', 0x101f389},
      {U'\u0301', 0x1000301},
  };
  std::string text;
  std::vector<std::uint32_t> expected;
  for (std::uint32_t i = 0; expected.size() < 10000; ++i) {
    const std::uint32_t pick = i * 7919 % 109;
    const auto [c, sym] =
        pick < pool.size() ? pool[pick]
                           : std::pair<char32_t, std::uint32_t>{U' ' + pick % 95, U' ' + pick % 95};
    text += utf8(c);
    expected.push_back(sym);
  }
  ASSERT_FALSE(send(Text{text}));
  EXPECT_EQ(typed(), expected);
}

TEST_F(X11Test, TextWithMoreCharactersThanSpareKeysArrivesWhole) {
  // Sixty distinct characters that no key has, twice over: spare keycodes get new keysyms several
  // times within one text.
  std::string text;
  std::vector<std::uint32_t> expected;
  for (int round = 0; round < 2; ++round) {
    for (char32_t c = U'\u4e00'; c < U'\u4e00' + 60; ++c) {
      text += utf8(c);
      expected.push_back(0x1000000 | c);
    }
  }
  ASSERT_FALSE(send(Text{text}));
  EXPECT_EQ(typed(), expected);
}

// The server's keymap as xmodmap prints it: one line per keycode.
std::string keymap() {
  std::string out;
  if (FILE* p = popen("xmodmap -pke", "r")) {
    char buf[512];
    while (fgets(buf, sizeof buf, p))
      out += buf;
    pclose(p);
  }
  return out;
}

TEST_F(X11Test, TypedTextLeavesTheKeymapAsItFoundIt) {
  std::string many;
  std::vector<std::uint32_t> many_keysyms;
  for (char32_t c = U'\u4e00'; c < U'\u4e00' + 30; ++c) {
    many += utf8(c);
    many_keysyms.push_back(0x1000000 | c);
  }
  const TypedText rows[] = {
      {"keys of the keymap only", "plain", {'p', 'l', 'a', 'i', 'n'}},
      {"spare keycodes", "\xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80", {0xe9, 't', 0xe9, ' ', 0x101f600}},
      {"more characters than spare keycodes", many, many_keysyms},
  };
  const std::string before = keymap();
  ASSERT_NE(before.find("keycode"), std::string::npos) << before;
  auto& x11 = *std::get<std::unique_ptr<X11Input>>(backend_);
  for (const TypedText& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_FALSE(send(Text{row.text}));
    EXPECT_EQ(typed(), row.keysyms);
    EXPECT_EQ(x11.restore_due().has_value(), row.name != "keys of the keymap only");
    EXPECT_FALSE(x11.restore_spares());
    EXPECT_EQ(keymap(), before);
    EXPECT_FALSE(x11.restore_due());
  }
}

TEST_F(X11Test, TheInputThreadEmptiesTypedSpareKeycodesWhenTypingPauses) {
  const std::string before = keymap();
  auto [events_tx, events_rx] = thread_channel<Event>(16);
  EventSink sink = [events_tx](Event e) mutable { (void)events_tx.try_send(std::move(e)); };
  auto jobs = spawn(sink, std::make_shared<Teardown>(), platform_);
  ASSERT_TRUE(jobs.send(job::Input{1, 1, {Text{"\xc3\xa9\xf0\x9f\x98\x80"}}, std::nullopt}));
  auto completed = events_rx.recv_for(10s);
  ASSERT_TRUE(completed && std::holds_alternative<event::Completed>(*completed));
  EXPECT_FALSE(std::get<event::Completed>(*completed).error);
  EXPECT_EQ(typed(), (std::vector<std::uint32_t>{0xe9, 0x101f600}));
  auto until = std::chrono::steady_clock::now() + 10s;
  while (keymap() != before && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(keymap(), before);
}

TEST_F(X11Test, PointerMovesClicksAndScrolls) {
  ASSERT_FALSE(send(Move{100, 200}));
  auto moved = seen(1);
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].type, "motion");
  EXPECT_EQ(std::pair(moved[0].a, moved[0].b), std::pair(100L, 200L));
  EXPECT_EQ(xdotool_location(), "x:100 y:200");

  ASSERT_FALSE(send(Move{-5, 5000}));
  seen(1);
  EXPECT_EQ(xdotool_location(), "x:0 y:719");

  // Nothing is sent for a scroll of nothing: the next thing seen is the next click.
  ASSERT_FALSE(send(Scroll{0, 0}));
  for (Button b : {Button::kLeft, Button::kMiddle, Button::kRight}) {
    ASSERT_FALSE(send(button_event(b, true)));
    ASSERT_FALSE(send(button_event(b, false)));
  }
  ASSERT_FALSE(send(Scroll{2, -3}));
  std::vector<std::pair<bool, long>> buttons;
  for (const Seen& s : seen(16))
    buttons.emplace_back(s.down, s.a);
  const std::vector<std::pair<bool, long>> expected = {
      {true, 1}, {false, 1}, {true, 2}, {false, 2}, {true, 3}, {false, 3}, {true, 7}, {false, 7},
      {true, 7}, {false, 7}, {true, 4}, {false, 4}, {true, 4}, {false, 4}, {true, 4}, {false, 4},
  };
  EXPECT_EQ(buttons, expected);
}

// A job's moves, presses and releases are checked together, and each keeps its own outcome.
TEST_F(X11Test, APointerRunReportsEachStepsRefusal) {
  X11Input& x11 = *std::get<std::unique_ptr<X11Input>>(backend_);
  // The pointer has no button 200: the server refuses that step alone.
  auto refused = x11.pointer_run({{300, 400, 0, false},
                                  {0, 0, 1, true},
                                  {0, 0, 200, true},
                                  {0, 0, 1, false},
                                  {310, 410, 0, false}});
  ASSERT_EQ(refused.size(), 5u);
  for (std::size_t i : {0u, 1u, 3u, 4u})
    EXPECT_FALSE(refused[i]) << i << ": " << refused[i]->joined();
  ASSERT_TRUE(refused[2]);
  // BadValue, for the extension's request (its major opcode is the server's choice).
  EXPECT_EQ(refused[2]->joined().rfind("the X server refused input (error 2, request ", 0), 0u)
      << refused[2]->joined();
  auto steps = seen(4);
  ASSERT_EQ(steps.size(), 4u);
  EXPECT_EQ(std::tuple(steps[0].type, steps[0].a, steps[0].b), std::tuple("motion", 300L, 400L));
  EXPECT_EQ(std::tuple(steps[1].type, steps[1].down, steps[1].a), std::tuple("button", true, 1L));
  EXPECT_EQ(std::tuple(steps[2].type, steps[2].down, steps[2].a), std::tuple("button", false, 1L));
  EXPECT_EQ(std::tuple(steps[3].type, steps[3].a, steps[3].b), std::tuple("motion", 310L, 410L));
}

TEST_F(X11Test, CheckMovesThePointerAndPutsItBack) {
  for (std::int32_t x : {640, 1279}) {
    SCOPED_TRACE(x);
    ASSERT_FALSE(send(Move{x, 300}));
    seen(1);
    EXPECT_EQ(check(backend_),
              (vornalith::Check{Outcome::kOk, "moved the pointer and read it back"}));
    auto moves = seen(2);
    ASSERT_EQ(moves.size(), 2u);
    EXPECT_EQ(moves[0].a, x == 1279 ? 1278 : 641) << "one pixel aside, inside the screen";
    EXPECT_EQ(std::pair(moves[1].a, moves[1].b), std::pair(long{x}, 300L));
  }
}

// The input thread on X11: whatever was pressed is released when its owner goes, when a job fails
// half-way, and when the bridge shuts down.
TEST_F(X11Test, NothingStaysHeld) {
  auto [tx, rx] = thread_channel<Event>(256);
  auto teardown = std::make_shared<Teardown>();
  auto jobs = spawn([tx = std::move(tx)](Event e) mutable { (void)tx.send(std::move(e)); },
                    teardown, platform_);
  auto completed = [&] {
    auto e = rx.recv_for(10s);
    EXPECT_TRUE(e && std::holds_alternative<event::Completed>(*e));
    return e ? std::get<event::Completed>(*e) : event::Completed{};
  };

  // Owner 1 fails half-way through a job; owner 2 holds the left button.
  ASSERT_TRUE(jobs.send(
      Job{job::Input{1,
                     1,
                     {key_event("shift", true), key_event("Foo", true), key_event("b", true)},
                     std::nullopt}}));
  teardown->accepted();
  EXPECT_EQ(completed().failed, std::vector<std::uint32_t>{1});
  // A pointer job goes to the server in one piece; its press is held all the same.
  ASSERT_TRUE(jobs.send(
      Job{job::Input{2, 2, {Move{20, 30}, button_event(Button::kLeft, true)}, std::nullopt}}));
  teardown->accepted();
  EXPECT_TRUE(completed().failed.empty());
  auto pressed = seen(4);
  ASSERT_EQ(pressed.size(), 4u);
  EXPECT_EQ(pressed[2].type, "motion");
  EXPECT_EQ(pressed[3].type, "button");

  teardown->release(1);
  (void)jobs.try_send(Job{job::Release{}});
  auto released = rx.recv_for(10s);
  ASSERT_TRUE(released);
  EXPECT_EQ(std::get<event::Released>(*released), (event::Released{1, {}}));
  auto ups = seen(2);
  ASSERT_EQ(ups.size(), 2u);
  std::set<long> keycodes;
  for (const Seen& s : ups) {
    EXPECT_EQ(s.type, "key");
    EXPECT_FALSE(s.down);
    keycodes.insert(s.a);
  }
  EXPECT_EQ(keycodes, (std::set<long>{pressed[0].a, pressed[1].a}));

  auto [signal_tx, signal_rx] = thread_channel<std::monostate>(1);
  teardown->shut_down(std::move(signal_tx));
  (void)jobs.try_send(Job{job::Release{}});
  ASSERT_TRUE(signal_rx.recv_for(10s));
  auto last = rx.recv_for(10s);
  ASSERT_TRUE(last);
  EXPECT_EQ(std::get<event::Released>(*last), (event::Released{std::nullopt, {}}));
  auto up = seen(1);
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0].type, "button");
  EXPECT_FALSE(up[0].down);
  EXPECT_EQ(up[0].a, 1);
}

}  // namespace
}  // namespace vornalith::bridge::input
