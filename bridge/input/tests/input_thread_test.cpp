// The input thread, held inputs and the back-end rules, driven through a Wayland side of the
// tests' own: it records every injection that reaches it and answers as each test says (success,
// an error text, no answer at all, or only once a gate opens).
#include "bridge/input/input_thread.hpp"
#include "bridge/input/held.hpp"

#include <gtest/gtest.h>

#include "bridge/input/tests/events.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace vornalith::bridge::input {
namespace {

using testing::button_event;
using testing::key_event;
using namespace std::chrono_literals;
using vornalith::input::Key;
using vornalith::input::Move;
using vornalith::input::Scroll;
using vornalith::input::Text;
using Outcome_ = OperationError::Outcome;

constexpr auto kWait = 10s;

}  // namespace
}  // namespace vornalith::bridge::input

namespace vornalith::bridge {
void PrintTo(const OperationError& e, std::ostream* os) {
  *os << e.debug();
}
}  // namespace vornalith::bridge

namespace vornalith::bridge::input {
namespace {

// What the scripted Wayland side does with one injection.
struct Answer {
  std::optional<std::string> error;
  bool drop = false;  // leave it unanswered
};

class ScriptedWayland {
 public:
  ~ScriptedWayland() { open_gate(); }

  // A fresh queue served by a thread of its own; the thread ends with the queue's last sender.
  WaylandQueue start() {
    auto [tx, rx] = thread_channel<Injection>(kInjectionCapacity);
    std::thread([this, rx = std::move(rx)]() mutable {
      while (auto injection = rx.recv()) {
        Answer answer;
        {
          std::unique_lock lock(mutex_);
          ++arrived_;
          changed_.notify_all();
          gate_changed_.wait(lock, [&] { return gate_open_; });
          seen_.push_back(injection->input);
          if (rule_) answer = rule_(injection->input);
        }
        changed_.notify_all();
        if (!answer.drop) (void)injection->reply.try_send(InjectionReply{answer.error});
      }
    }).detach();
    return std::move(tx);
  }

  void answer_with(std::function<Answer(const vornalith::Input&)> rule) {
    std::lock_guard lock(mutex_);
    rule_ = std::move(rule);
  }
  void close_gate() {
    std::lock_guard lock(mutex_);
    gate_open_ = false;
  }
  void open_gate() {
    {
      std::lock_guard lock(mutex_);
      gate_open_ = true;
    }
    gate_changed_.notify_all();
  }
  std::vector<vornalith::Input> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::vector<vornalith::Input> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(seen_, {});
  }
  // Waits until `count` injections have arrived, let through the gate or not.
  bool wait_arrived(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kWait, [&] { return arrived_ >= count; });
  }
  // Waits until `count` injections have been let through.
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kWait, [&] { return seen_.size() >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::condition_variable gate_changed_;
  bool gate_open_ = true;
  std::size_t arrived_ = 0;
  std::vector<vornalith::Input> seen_;
  std::function<Answer(const vornalith::Input&)> rule_;
};

class WaylandEnv {
 public:
  WaylandEnv() {
    if (const char* old = std::getenv("WAYLAND_DISPLAY")) saved_ = old;
    setenv("WAYLAND_DISPLAY", "", 1);
  }
  ~WaylandEnv() {
    if (saved_) {
      setenv("WAYLAND_DISPLAY", saved_->c_str(), 1);
    } else {
      unsetenv("WAYLAND_DISPLAY");
    }
  }

 private:
  std::optional<std::string> saved_;
};

const Screen kScreen{7, 1280, 720, 2560, 1440};

class InputThreadTest : public ::testing::Test {
 protected:
  InputThreadTest() {
    auto [tx, rx] = thread_channel<Event>(1024);
    events_rx_.emplace(std::move(rx));
    platform_.screen = [] { return Result<Screen>(kScreen); };
    platform_.wayland_input = [this]() -> Result<WaylandQueue> {
      if (!shared_) return Error("the screen is not shared; view it to share it");
      return wayland_.start();
    };
    sink_ = [tx = std::move(tx)](Event e) mutable { (void)tx.send(std::move(e)); };
  }

  // The input thread calls back into the fixture: it must be gone first.
  ~InputThreadTest() override {
    if (!jobs_ || stopped_) return;
    auto [tx, rx] = thread_channel<std::monostate>(1);
    teardown_->shut_down(std::move(tx));
    (void)jobs_->try_send(Job{job::Release{}});
    wayland_.open_gate();
    EXPECT_TRUE(rx.recv_for(kWait));
  }

  void start() { jobs_.emplace(spawn(sink_, teardown_, platform_)); }

  std::uint64_t queue(std::uint64_t owner, std::vector<vornalith::Input> events,
                      std::optional<Screen> screen = std::nullopt) {
    const std::uint64_t id = ++next_id_;
    EXPECT_TRUE(jobs_->send(Job{job::Input{id, owner, std::move(events), screen}}));
    teardown_->accepted();
    return id;
  }

  void release(std::uint64_t owner) {
    teardown_->release(owner);
    (void)jobs_->try_send(Job{job::Release{}});
  }

  Event next_event() {
    auto e = events_rx_->recv_for(kWait);
    if (!e) {
      ADD_FAILURE() << "no event came";
      return event::Display{};
    }
    return std::move(*e);
  }

  event::Completed next_completed() {
    Event e = next_event();
    auto* c = std::get_if<event::Completed>(&e);
    if (!c) {
      ADD_FAILURE() << "expected a completed event, got variant " << e.index();
      return {};
    }
    return *c;
  }

  event::Released next_released() {
    Event e = next_event();
    auto* r = std::get_if<event::Released>(&e);
    if (!r) {
      ADD_FAILURE() << "expected a released event, got variant " << e.index();
      return {};
    }
    return *r;
  }

  WaylandEnv env_;
  ScriptedWayland wayland_;
  bool shared_ = true;
  Platform platform_;
  EventSink sink_;
  std::optional<ThreadReceiver<Event>> events_rx_;
  std::shared_ptr<Teardown> teardown_ = std::make_shared<Teardown>();
  std::optional<ThreadSender<Job>> jobs_;
  std::uint64_t next_id_ = 0;
  bool stopped_ = false;
};

struct JobCase {
  std::string name;
  std::vector<vornalith::Input> events;
  std::optional<Screen> screen;
  std::vector<std::uint32_t> failed;
  std::optional<OperationError> error;
  std::size_t injected;  // how many events reached the Wayland side
};

TEST_F(InputThreadTest, EachJobEndsWithOneCompletedThatReportsItsFailures) {
  // "bad" keys come back rejected-looking errors from the Wayland side, which makes them unknown.
  wayland_.answer_with([](const vornalith::Input& e) {
    if (auto* k = std::get_if<Key>(&e); k && (k->key == "x" || k->key == "y"))
      return Answer{"portal refused " + k->key};
    if (auto* t = std::get_if<Text>(&e); t && t->text == "drop") return Answer{{}, true};
    return Answer{};
  });
  Screen other_id = kScreen;
  other_id.id = 8;
  Screen other_pixels = kScreen;
  other_pixels.pixel_height = 720;
  const JobCase cases[] = {
      {"empty", {}, std::nullopt, {}, std::nullopt, 0},
      {"same screen", {Move{1, 2}, Scroll{0, 0}}, kScreen, {}, std::nullopt, 2},
      {"screen id differs",
       {Move{1, 2}, key_event("a", true)},
       other_id,
       {0, 1},
       OperationError{Outcome_::kRejected,
                      "display geometry changed; take another screenshot before input"},
       0},
      {"pixel size differs",
       {Move{1, 2}},
       other_pixels,
       {0},
       OperationError{Outcome_::kRejected,
                      "display geometry changed; take another screenshot before input"},
       0},
      {"first failure when none is unknown",
       {Scroll{101, 0}, Move{0, 0}, key_event("nosuchkey", true)},
       std::nullopt,
       {0, 2},
       OperationError{Outcome_::kRejected, "scroll exceeds 100 lines"},
       1},
      {"an unknown failure wins over rejected ones",
       {Scroll{0, -101}, key_event("x", true), key_event("Foo", false)},
       std::nullopt,
       {0, 1, 2},
       OperationError{Outcome_::kUnknown, "portal refused x"},
       1},
      {"the last unknown failure wins",
       {key_event("x", true), key_event("y", true), Scroll{0, 500}},
       std::nullopt,
       {0, 1, 2},
       OperationError{Outcome_::kUnknown, "portal refused y"},
       2},
      {"the largest scroll is allowed", {Scroll{100, -100}}, std::nullopt, {}, std::nullopt, 1},
      {"an unanswered injection may have taken effect",
       {Text{"drop"}},
       std::nullopt,
       {0},
       OperationError{Outcome_::kUnknown, "receiving on a closed channel"},
       1},
  };
  start();
  for (const JobCase& c : cases) {
    SCOPED_TRACE(c.name);
    wayland_.take();
    const std::uint64_t id = queue(1, c.events, c.screen);
    event::Completed completed = next_completed();
    EXPECT_EQ(completed.id, id);
    EXPECT_EQ(completed.failed, c.failed);
    EXPECT_EQ(completed.error, c.error);
    EXPECT_EQ(wayland_.seen().size(), c.injected);
  }
}

TEST_F(InputThreadTest, ReleaseWaitsForTheJobsAcceptedBeforeIt) {
  start();
  wayland_.close_gate();
  const std::uint64_t first =
      queue(1, {key_event("shift", true), button_event(Button::kLeft, true)});
  const std::uint64_t second = queue(1, {key_event("a", true)});
  release(1);
  release(2);  // holds nothing
  release(1);  // twice
  wayland_.open_gate();
  EXPECT_EQ(next_completed().id, first);
  EXPECT_EQ(next_completed().id, second);
  event::Released r1 = next_released();
  EXPECT_EQ(r1.owner, 1u);
  EXPECT_TRUE(r1.remaining.empty());
  EXPECT_EQ(next_released().owner, 2u);
  EXPECT_EQ(next_released().owner, 1u);

  // The releases of shift, the left button and "a" reached the desktop, in some order.
  auto seen = wayland_.seen();
  ASSERT_EQ(seen.size(), 6u);
  std::vector<vornalith::Input> releases(seen.begin() + 3, seen.end());
  for (const auto& expected :
       {key_event("shift", false), button_event(Button::kLeft, false), key_event("a", false)})
    EXPECT_NE(std::find(releases.begin(), releases.end(), expected), releases.end());
}

TEST_F(InputThreadTest, ShutdownReleasesEverythingAndLeavesQueuedJobsUnanswered) {
  start();
  queue(1, {key_event("ctrl", true)});
  queue(2, {button_event(Button::kRight, true)});
  EXPECT_TRUE(next_completed().failed.empty());
  EXPECT_TRUE(next_completed().failed.empty());
  wayland_.take();

  wayland_.close_gate();
  const std::uint64_t busy = queue(3, {Move{5, 5}});
  ASSERT_TRUE(wayland_.wait_arrived(3));
  queue(3, {Move{6, 6}});
  auto [check_tx, check_rx] = thread_channel<vornalith::Check>(1);
  ASSERT_TRUE(jobs_->send(Job{job::Check{std::move(check_tx)}}));
  auto [signal_tx, signal_rx] = thread_channel<std::monostate>(1);
  teardown_->shut_down(std::move(signal_tx));
  (void)jobs_->try_send(Job{job::Release{}});
  stopped_ = true;
  wayland_.open_gate();

  EXPECT_EQ(next_completed().id, busy);
  event::Released all = next_released();
  EXPECT_EQ(all.owner, std::nullopt);
  EXPECT_TRUE(all.remaining.empty());
  EXPECT_TRUE(signal_rx.recv_for(kWait));
  EXPECT_FALSE(check_rx.recv_for(kWait)) << "the queued check must be dropped unanswered";
  EXPECT_FALSE(events_rx_->try_recv()) << "queued jobs are never answered";

  auto seen = wayland_.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], vornalith::Input(Move{5, 5}));
  std::vector<vornalith::Input> released(seen.begin() + 1, seen.end());
  for (const auto& expected : {key_event("control", false), button_event(Button::kRight, false)})
    EXPECT_NE(std::find(released.begin(), released.end(), expected), released.end());
}

TEST_F(InputThreadTest, ClosingTheQueueReleasesEverythingWithoutAnEvent) {
  start();
  queue(4, {key_event("alt", true), key_event("Ä", true)});
  EXPECT_EQ(next_completed().failed, (std::vector<std::uint32_t>{1}));
  jobs_.reset();
  ASSERT_TRUE(wayland_.wait_for(2));
  stopped_ = true;
  EXPECT_EQ(wayland_.seen()[1], key_event("alt", false));
  EXPECT_FALSE(events_rx_->recv_for(200ms));
}

TEST_F(InputThreadTest, BarrierIsAnsweredAfterTheJobsBeforeIt) {
  start();
  const std::uint64_t id = queue(1, {Move{1, 1}});
  auto [tx, rx] = thread_channel<std::monostate>(1);
  ASSERT_TRUE(jobs_->send(Job{job::Barrier{std::move(tx)}}));
  ASSERT_TRUE(rx.recv_for(kWait));
  auto e = events_rx_->try_recv();
  ASSERT_TRUE(e) << "the job before the barrier was done first";
  EXPECT_EQ(std::get<event::Completed>(*e).id, id);
}

TEST_F(InputThreadTest, WaylandInputStartsOnceTheScreenIsShared) {
  shared_ = false;
  start();
  queue(1, {Move{1, 1}});
  EXPECT_EQ(next_completed().error,
            (OperationError{Outcome_::kRejected,
                            "input unavailable: the screen is not shared; view it to share it"}));
  auto [tx, rx] = thread_channel<vornalith::Check>(1);
  ASSERT_TRUE(jobs_->send(Job{job::Check{std::move(tx)}}));
  auto check = rx.recv_for(kWait);
  ASSERT_TRUE(check);
  EXPECT_EQ(*check, vornalith::Check::failed(
                        "input disabled: the screen is not shared; view it to share it"));

  shared_ = true;
  queue(1, {Move{2, 2}});
  EXPECT_EQ(next_completed().error, std::nullopt);
  EXPECT_EQ(wayland_.seen(), (std::vector<vornalith::Input>{Move{2, 2}}));
}

// press and release on their own, against the scripted Wayland side.
class HeldTest : public ::testing::Test {
 protected:
  HeldTest() { backend_ = wayland_.start(); }

  Injected press(std::uint64_t owner, const vornalith::Input& e) {
    return input::press(backend_, platform_, table_, owner, e);
  }
  std::vector<vornalith::Input> release(std::optional<std::uint64_t> owner) {
    return input::release(backend_, platform_, table_, owner);
  }

  WaylandEnv env_;
  ScriptedWayland wayland_;
  Platform platform_;
  Backend backend_ = TestBackend{};
  HeldTable table_;
};

TEST_F(HeldTest, NamesThatNormaliseAlikeAreOneInput) {
  EXPECT_FALSE(press(1, key_event("A", true)));
  EXPECT_FALSE(press(1, key_event("a", true)));
  EXPECT_FALSE(press(1, key_event("Ctrl", true)));
  EXPECT_EQ(table_.size(), 2u);
  EXPECT_FALSE(press(1, key_event("control", false)));
  EXPECT_FALSE(press(1, key_event("a", false)));
  EXPECT_EQ(table_.size(), 0u);
  EXPECT_TRUE(release(1).empty());
  EXPECT_EQ(wayland_.seen().size(), 5u) << "an owner release has nothing left to send";
}

TEST_F(HeldTest, AnInputHeldByTwoOwnersGoesUpWithTheLastOfThem) {
  EXPECT_FALSE(press(1, key_event("shift", true)));
  EXPECT_FALSE(press(2, key_event("Shift", true)));
  wayland_.take();
  EXPECT_TRUE(release(1).empty());
  EXPECT_TRUE(wayland_.seen().empty());
  EXPECT_TRUE(release(2).empty());
  EXPECT_EQ(wayland_.take(), std::vector<vornalith::Input>{key_event("shift", false)});
}

TEST_F(HeldTest, FailedReleasesStayHeldAndAreReported) {
  EXPECT_FALSE(press(1, key_event("shift", true)));
  EXPECT_FALSE(press(2, key_event("shift", true)));
  EXPECT_FALSE(press(2, button_event(Button::kMiddle, true)));
  wayland_.answer_with([](const vornalith::Input& e) {
    if (auto* k = std::get_if<Key>(&e); k && !k->down) return Answer{"stuck"};
    return Answer{};
  });
  wayland_.take();
  // Releasing everyone tries shift once per owner, since the first attempt failed.
  auto remaining = release(std::nullopt);
  EXPECT_EQ(remaining,
            (std::vector<vornalith::Input>{key_event("shift", false), key_event("shift", false)}));
  EXPECT_EQ(wayland_.take().size(), 3u);
  EXPECT_EQ(table_.size(), 2u);
  EXPECT_TRUE(table_.holds(1, std::string("shift")));
  EXPECT_FALSE(table_.holds(2, Button::kMiddle));

  wayland_.answer_with([](const vornalith::Input&) { return Answer{}; });
  EXPECT_TRUE(release(std::nullopt).empty());
  EXPECT_EQ(wayland_.take(), std::vector<vornalith::Input>{key_event("shift", false)});
  EXPECT_EQ(table_.size(), 0u);
}

TEST_F(HeldTest, OnlyPressesThatMayHaveTakenEffectAreRecorded) {
  // An error reply from the Wayland side may have pressed the key; an unknown name never did.
  wayland_.answer_with([](const vornalith::Input&) { return Answer{"maybe"}; });
  auto unknown = press(1, key_event("b", true));
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->outcome, Outcome_::kUnknown);
  auto rejected = press(1, key_event("nosuchkey", true));
  ASSERT_TRUE(rejected);
  EXPECT_EQ(rejected->operation(), (OperationError{Outcome_::kRejected, "unknown key"}));
  EXPECT_TRUE(table_.holds(1, std::string("b")));
  EXPECT_FALSE(table_.holds(1, std::string("nosuchkey")));
}

TEST_F(HeldTest, LimitsRefuseNewPressesButNeverReleases) {
  // Names are checked before anything is sent; 64 bytes pass, 65 do not.
  auto long_name = press(1, key_event(std::string(65, 'q'), true));
  ASSERT_TRUE(long_name);
  EXPECT_EQ(long_name->operation().message, "key name is too long");
  auto at_limit = press(1, key_event(std::string(64, 'q'), true));
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->operation().message, "unknown key") << "sent on to the back end";

  for (std::uint64_t owner = 0; owner < kMaxHeld; ++owner)
    ASSERT_FALSE(press(owner, button_event(Button::kLeft, true)));
  EXPECT_EQ(table_.size(), kMaxHeld);
  auto refused = press(1000, button_event(Button::kLeft, true));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->operation().message, "too many held inputs");
  EXPECT_FALSE(press(5, button_event(Button::kLeft, true))) << "already held by this owner";
  EXPECT_FALSE(press(1000, button_event(Button::kLeft, false)));
  EXPECT_FALSE(press(5, button_event(Button::kLeft, false)));
  EXPECT_EQ(table_.size(), kMaxHeld - 1);
}

TEST(Injector, AVanishedWaylandThreadMakesInputUnavailableUntilReattached) {
  WaylandEnv env;
  Platform platform;
  std::optional<ThreadReceiver<Injection>> receiver;
  platform.wayland_input = [&]() -> Result<WaylandQueue> {
    auto [tx, rx] = thread_channel<Injection>(kInjectionCapacity);
    receiver.emplace(std::move(rx));
    return std::move(tx);
  };
  Backend backend = injector(platform);
  ASSERT_TRUE(std::holds_alternative<WaylandQueue>(backend));
  EXPECT_EQ(check(backend).detail, "Wayland input is set up; Wayland cannot read the pointer back");
  receiver.reset();
  const std::string gone = "the screen is no longer shared; view it again to share it";
  auto failed = inject(backend, platform, Move{1, 1});
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->operation(), (OperationError{Outcome_::kRejected, gone}));
  failed = inject(backend, platform, Move{1, 1});
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->operation().message, "input unavailable: " + gone);
  reattach(backend, platform);
  EXPECT_TRUE(std::holds_alternative<WaylandQueue>(backend));
}

TEST(Injector, TestSourceTakesPointerAndScrollAndChecksKeyNames) {
  Platform platform;
  platform.test_source = true;
  std::vector<std::int32_t> calls;
  platform.test_pointer = [&](std::int32_t x, std::int32_t y) {
    calls.insert(calls.end(), {x, y});
  };
  platform.test_scroll = [&](std::int32_t lines) -> std::optional<Error> {
    calls.push_back(lines);
    return std::nullopt;
  };
  Backend backend = injector(platform);
  EXPECT_FALSE(inject(backend, platform, Move{3, 4}));
  EXPECT_FALSE(inject(backend, platform, Scroll{9, -2}));
  EXPECT_FALSE(inject(backend, platform, Text{"hi"}));
  EXPECT_FALSE(inject(backend, platform, button_event(Button::kLeft, true)));
  EXPECT_FALSE(inject(backend, platform, key_event("F012", true)));
  auto unknown = inject(backend, platform, key_event("Foo", true));
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->operation().message, "unknown key");
  EXPECT_EQ(calls, (std::vector<std::int32_t>{3, 4, -2}));
  EXPECT_EQ(check(backend),
            (vornalith::Check{Outcome::kSkipped, "the test source has no pointer"}));
}

}  // namespace
}  // namespace vornalith::bridge::input
