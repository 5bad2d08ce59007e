// Virtual keyboard and pointer on a real compositor (headless sway), checked against what a GTK
// window under Wayland receives.
#include "bridge/capture/linux/virtual_input.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "bridge/capture/linux/remote_desktop.hpp"
#include "bridge/capture/linux/tests/sway_support.hpp"
#include "bridge/input/input_thread.hpp"
#include "bridge/input/tests/events.hpp"

namespace vornalith::bridge::virtual_input {
namespace {

using namespace std::chrono_literals;
using input::testing::button_event;
using input::testing::key_event;
using input::testing::Seen;
using testing::Child;
using testing::Sway;
using vornalith::input::Move;
using vornalith::input::Scroll;
using vornalith::input::Text;

constexpr long kShiftKeysym = 0xffe1;

class VirtualInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sway_.ready()) << "sway did not start";
    recorder_ = std::make_unique<Child>(std::vector<std::string>{
        "/usr/bin/python3", (input::testing::here().parent_path().parent_path() / "capture" /
                             "linux" / "tests" / "wayland_recorder.py")
                                .string()});
    ASSERT_EQ(recorder_->line(), "ready");
  }

  void start_devices() {
    auto queue = spawn(std::string(testing::kSwayOutput), 1280, 720);
    ASSERT_TRUE(queue) << queue.error().joined();
    queue_.emplace(std::move(queue).value());
  }

  // Starts the devices and waits until the window has the pointer: a button or motion sent before
  // the compositor has put the new window under the pointer reaches no window. The marker motions
  // of drain() show it.
  void start_pointer() {
    start_devices();
    EXPECT_TRUE(drain().empty());
  }

  // Sends one event to the virtual-input thread and waits for its answer.
  std::optional<std::string> send(const vornalith::Input& e) {
    auto [tx, rx] = thread_channel<input::InjectionReply>(1);
    EXPECT_TRUE(queue_->send(input::Injection{e, std::move(tx)}));
    auto reply = rx.recv_for(60s);
    if (!reply) return "no reply";
    return reply->error;
  }

  std::optional<Seen> next(std::chrono::milliseconds timeout = 20s) {
    while (auto line = recorder_->line(timeout)) {
      if (auto s = Seen::parse(*line)) return s;
      if (line->starts_with("scroll")) return Seen{"scroll", false, 0, 0, 0, *line};
    }
    return std::nullopt;
  }

  // Everything the window sees up to a pointer motion that the test sends as a marker. A motion
  // that reaches the compositor before the window has asked for its pointer is not the window's,
  // so an overdue marker is sent again at the next position.
  std::vector<Seen> drain() {
    std::vector<Seen> out;
    for (int attempt = 0; attempt < 5; ++attempt) {
      ++marker_;
      EXPECT_EQ(send(Move{marker_, marker_}), std::nullopt);
      while (auto s = next(4s)) {
        if (s->type == "motion" && s->a == marker_ && s->b == marker_) return out;
        if (s->type != "motion") out.push_back(*s);
      }
    }
    ADD_FAILURE() << "the marker did not arrive";
    return out;
  }

  std::vector<std::uint32_t> typed() {
    std::vector<std::uint32_t> out;
    for (const Seen& s : drain())
      if (s.type == "key" && s.down && s.b != kShiftKeysym)
        out.push_back(static_cast<std::uint32_t>(s.b));
    return out;
  }

  Sway sway_;
  std::unique_ptr<Child> recorder_;
  std::optional<input::WaylandQueue> queue_;
  std::int32_t marker_ = 0;
};

TEST_F(VirtualInputTest, CompositorReportsItsOutputs) {
  auto connected = Compositor::connect();
  ASSERT_TRUE(connected) << connected.error().joined();
  ASSERT_TRUE(connected.value());
  const State& state = (*connected.value())->state();
  ASSERT_EQ(state.outputs.size(), 1u);
  EXPECT_EQ(state.outputs[0].name, testing::kSwayOutput);
  EXPECT_EQ(state.outputs[0].width, 1280);
  EXPECT_EQ(state.outputs[0].height, 720);
  EXPECT_EQ(logical_size(testing::kSwayOutput),
            (std::pair<std::uint32_t, std::uint32_t>{1280, 720}));
  EXPECT_EQ(logical_size("HEADLESS-9"), std::nullopt);

  // A scaled output has a smaller logical size, and the next event's extent follows it.
  ASSERT_TRUE(sway_.command(std::string("output ") + testing::kSwayOutput + " scale 2"));
  EXPECT_EQ(logical_size(testing::kSwayOutput),
            (std::pair<std::uint32_t, std::uint32_t>{640, 360}));
}

TEST_F(VirtualInputTest, TheFirstKeyOfNewDevicesArrives) {
  start_devices();
  ASSERT_EQ(send(key_event("q", true)), std::nullopt);
  ASSERT_EQ(send(key_event("q", false)), std::nullopt);
  auto seen = drain();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].type, "key");
  EXPECT_EQ(seen[0].a, 16 + 8);
  EXPECT_EQ(seen[0].b, 'q');
}

struct KeyRow {
  std::string name;
  long keycode;  // input event code + 8
  long keysym;   // 0: not checked
};

TEST_F(VirtualInputTest, KeyNamesReachTheWindowAsTheirKeys) {
  start_devices();
  const KeyRow rows[] = {
      {"a", 38, 'a'},           {"A", 38, 'a'},          {"Enter", 36, 0xff0d},
      {"kpenter", 104, 0xff8d}, {"kp/", 106, 0xffaf},    {"kp=", 125, 0},
      {"kp5", 84, 0},           {"escape", 9, 0xff1b},   {"ESC", 9, 0xff1b},
      {"meta", 133, 0xffeb},    {"cmd", 133, 0xffeb},    {"ctrl", 37, 0xffe3},
      {"f12", 96, 0xffc9},      {"pageup", 112, 0xff55}, {"delete", 119, 0xffff},
  };
  for (const KeyRow& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(send(key_event(row.name, true)), std::nullopt);
    ASSERT_EQ(send(key_event(row.name, false)), std::nullopt);
    auto seen = drain();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_TRUE(seen[0].down);
    EXPECT_FALSE(seen[1].down);
    EXPECT_EQ(seen[0].a, row.keycode);
    if (row.keysym) {
      EXPECT_EQ(seen[0].b, row.keysym);
    }
  }
  // Names without an input event code are refused and send nothing.
  for (const std::string name : {"f012", "Foo", "!"}) {
    std::string quoted;
    json::append_string(quoted, name);
    EXPECT_EQ(send(key_event(name, true)), "unknown key " + quoted);
  }
  EXPECT_TRUE(drain().empty());
}

TEST_F(VirtualInputTest, ShiftIsAModifierForTheKeysAfterIt) {
  start_devices();
  for (const auto& e : {key_event("shift", true), key_event("a", true), key_event("a", false),
                        key_event("shift", false), key_event("a", true), key_event("a", false)})
    ASSERT_EQ(send(e), std::nullopt);
  std::vector<long> keysyms;
  for (const Seen& s : drain())
    if (s.down) keysyms.push_back(s.b);
  EXPECT_EQ(keysyms, (std::vector<long>{kShiftKeysym, 'A', 'a'}));
}

struct TextRow {
  std::string name;
  std::string text;
  std::vector<std::uint32_t> keysyms;
};

TEST_F(VirtualInputTest, TextArrivesAsItsCharacters) {
  start_devices();
  const TextRow rows[] = {
      {"ascii", "Hi, you!", {'H', 'i', ',', ' ', 'y', 'o', 'u', '!'}},
      {"repeated", "aa", {'a', 'a'}},
      {"accented", "\xc3\xa9t\xc3\xa9 \xc3\x85", {0xe9, 't', 0xe9, ' ', 0xc5}},
      {"cjk", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", {0x10065e5, 0x100672c, 0x1008a9e}},
      {"emoji", "\xf0\x9f\x98\x80\xf0\x9f\x8e\x89", {0x101f600, 0x101f389}},
      {"combining", "e\xcc\x81", {'e', 0x1000301}},
      {"line feed and tab", "a\nb\tc", {'a', 0xff0d, 'b', 0xff09, 'c'}},
      {"no keysym", "\xef\xbf\xbe", {}},
      {"empty", "", {}},
  };
  for (const TextRow& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(send(Text{row.text}), std::nullopt);
    EXPECT_EQ(typed(), row.keysyms);
  }
}

TEST_F(VirtualInputTest, ALongTextArrivesWhole) {
  start_devices();
  // Ten thousand characters over many chunks, each chunk with its own generated keymap.
  std::string text;
  std::vector<std::uint32_t> expected;
  const std::string pool[] = {"\xc3\xa9", "\xe6\x97\xa5", "\xf0\x9f\x98\x80", "\n", "\t"};
  const std::uint32_t pool_syms[] = {0xe9, 0x10065e5, 0x101f600, 0xff0d, 0xff09};
  for (std::uint32_t i = 0; expected.size() < 10000; ++i) {
    const std::uint32_t pick = i * 7919 % 101;
    if (pick < 5) {
      text += pool[pick];
      expected.push_back(pool_syms[pick]);
    } else {
      text += static_cast<char>(' ' + pick % 95);
      expected.push_back(' ' + pick % 95);
    }
  }
  ASSERT_EQ(send(Text{text}), std::nullopt);
  EXPECT_EQ(typed(), expected);
}

TEST_F(VirtualInputTest, PointerMovesClicksAndScrolls) {
  start_pointer();
  struct MoveRow {
    std::int32_t x, y;
    long seen_x, seen_y;
  };
  for (const MoveRow& m :
       {MoveRow{100, 200, 100, 200}, MoveRow{-5, 10, 0, 10}, MoveRow{5000, 5000, 1279, 719}}) {
    ASSERT_EQ(send(Move{m.x, m.y}), std::nullopt);
    auto seen = next();
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->type, "motion");
    EXPECT_EQ(std::pair(seen->a, seen->b), std::pair(m.seen_x, m.seen_y));
  }
  for (Button b : {Button::kLeft, Button::kMiddle, Button::kRight}) {
    ASSERT_EQ(send(button_event(b, true)), std::nullopt);
    ASSERT_EQ(send(button_event(b, false)), std::nullopt);
  }
  std::vector<std::pair<bool, long>> buttons;
  for (const Seen& s : drain())
    buttons.emplace_back(s.down, s.a);
  EXPECT_EQ(buttons, (std::vector<std::pair<bool, long>>{
                         {true, 1}, {false, 1}, {true, 2}, {false, 2}, {true, 3}, {false, 3}}));

  // GTK reads the wheel's value (15 a step) in tenths: 2 steps right and 3 up arrive as (3, -4.5)
  // in one frame.
  ASSERT_EQ(send(Scroll{2, -3}), std::nullopt);
  std::vector<std::string> scrolls;
  for (const Seen& s : drain())
    scrolls.push_back(s.line);
  EXPECT_NE(std::find(scrolls.begin(), scrolls.end(), "scroll 3 -4"), scrolls.end())
      << ::testing::PrintToString(scrolls);
}

// The input thread through the Wayland input thread to virtual devices, as for a portal session
// without RemoteDesktop: what was pressed is released at shutdown, also after a job failed
// half-way.
TEST_F(VirtualInputTest, NothingStaysHeld) {
  // The input thread makes devices of its own; the seat's pointer is on the window first.
  start_pointer();
  auto [tx, rx] = thread_channel<Event>(256);
  auto teardown = std::make_shared<input::Teardown>();
  input::Platform platform;
  auto session = std::make_shared<int>(1);
  platform.wayland_input = [session] {
    remote_desktop::Sessions sessions;
    sessions.live = [session]() -> Result<remote_desktop::LiveSession> {
      remote_desktop::LiveSession live;
      live.session = session;
      live.output = testing::kSwayOutput;
      live.width = 1280;
      live.height = 720;
      return live;
    };
    return remote_desktop::wayland_input(std::move(sessions));
  };
  auto jobs = input::spawn([tx = std::move(tx)](Event e) mutable { (void)tx.send(std::move(e)); },
                           teardown, platform);
  ASSERT_TRUE(
      jobs.send(input::Job{input::job::Input{1,
                                             1,
                                             {key_event("shift", true), key_event("Foo", true),
                                              button_event(Button::kLeft, true), Move{10, 10}},
                                             std::nullopt}}));
  teardown->accepted();
  auto completed = rx.recv_for(30s);
  ASSERT_TRUE(completed);
  EXPECT_EQ(std::get<event::Completed>(*completed).failed, std::vector<std::uint32_t>{1});

  auto [signal_tx, signal_rx] = thread_channel<std::monostate>(1);
  teardown->shut_down(std::move(signal_tx));
  (void)jobs.try_send(input::Job{input::job::Release{}});
  ASSERT_TRUE(signal_rx.recv_for(30s));
  auto released = rx.recv_for(30s);
  ASSERT_TRUE(released);
  EXPECT_EQ(std::get<event::Released>(*released), (event::Released{std::nullopt, {}}));

  // Shift and the left button went down and came up again.
  std::vector<std::string> seen;
  while (seen.size() < 5) {
    auto s = next();
    ASSERT_TRUE(s) << ::testing::PrintToString(seen);
    if (s->type == "motion") continue;
    seen.push_back(s->type + (s->down ? " down " : " up ") +
                   std::to_string(s->type == "key" ? s->b : s->a));
    if (seen.size() == 4) break;
  }
  std::sort(seen.begin() + 2, seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"key down 65505", "button down 1", "button up 1",
                                            "key up 65505"}));
}

}  // namespace
}  // namespace vornalith::bridge::virtual_input
