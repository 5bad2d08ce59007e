// The Wayland input thread's routing: to the portal session's task, or to virtual devices made
// once per session, with the sessions and devices played by the test.
#include "bridge/capture/linux/remote_desktop.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

namespace vornalith::bridge::remote_desktop {
namespace {

using namespace std::chrono_literals;
using vornalith::input::Move;

struct Recorded {
  std::mutex mutex;
  std::vector<std::string> calls;
  void add(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(calls, {});
  }
};

// Virtual devices of the test: a thread that answers every injection, until told to vanish.
struct FakeDevices {
  explicit FakeDevices(Recorded& recorded, std::string name) {
    auto [tx, rx] = thread_channel<input::Injection>(input::kInjectionCapacity);
    queue = std::move(tx);
    receiver = std::make_shared<ThreadReceiver<input::Injection>>(std::move(rx));
    std::thread([&recorded, name, rx = receiver] {
      while (auto injection = rx->recv()) {
        recorded.add(name);
        (void)injection->reply.try_send(input::InjectionReply{});
      }
    }).detach();
  }
  std::optional<input::WaylandQueue> queue;
  std::shared_ptr<ThreadReceiver<input::Injection>> receiver;
};

class WaylandInputTest : public ::testing::Test {
 protected:
  WaylandInputTest() {
    sessions_.live = [this]() -> Result<LiveSession> {
      std::lock_guard lock(mutex_);
      if (!session_) return Error(kNotShared);
      return *session_;
    };
    sessions_.touch = [this] { recorded_.add("touch"); };
    sessions_.devices = [this](std::optional<std::string> output, std::uint32_t w,
                               std::uint32_t h) -> Result<input::WaylandQueue> {
      recorded_.add("devices " + output.value_or("-") + " " + std::to_string(w) + "x" +
                    std::to_string(h));
      if (refuse_devices_) return Error("the compositor takes no virtual input");
      devices_.push_back(
          std::make_unique<FakeDevices>(recorded_, "device" + std::to_string(devices_.size())));
      return *devices_.back()->queue;
    };
  }

  void share(bool through_portal) {
    LiveSession s;
    s.session = std::make_shared<int>(++sessions_made_);
    s.through_portal = through_portal;
    s.output = "DP-1";
    s.width = 1920;
    s.height = 1080;
    s.to_task = [this](input::Injection injection) {
      if (task_gone_) return false;
      recorded_.add("task");
      (void)injection.reply.try_send(input::InjectionReply{"portal says no"});
      return true;
    };
    std::lock_guard lock(mutex_);
    session_ = std::move(s);
  }
  void unshare() {
    std::lock_guard lock(mutex_);
    session_.reset();
  }

  // One event through the injector, as the input thread sends it; the error message or "ok".
  std::string inject(input::Backend& backend) {
    input::Platform platform;
    auto result = input::inject(backend, platform, Move{1, 2});
    return result ? result->operation().message : "ok";
  }

  Recorded recorded_;
  Sessions sessions_;
  std::mutex mutex_;
  std::optional<LiveSession> session_;
  int sessions_made_ = 0;
  bool task_gone_ = false;
  bool refuse_devices_ = false;
  std::vector<std::unique_ptr<FakeDevices>> devices_;
};

TEST_F(WaylandInputTest, NothingStartsBeforeTheScreenIsShared) {
  auto queue = wayland_input(sessions_);
  ASSERT_FALSE(queue);
  EXPECT_EQ(queue.error().message(), kNotShared);
}

TEST_F(WaylandInputTest, PortalSessionsGetTheInjectionsThemselves) {
  share(true);
  auto queue = wayland_input(sessions_);
  ASSERT_TRUE(queue);
  input::Backend backend = std::move(queue).value();
  EXPECT_EQ(inject(backend), "portal says no");
  EXPECT_EQ(recorded_.take(), (std::vector<std::string>{"touch", "task"}));

  // A task that has gone drops the injection: the injector cannot know whether it happened.
  task_gone_ = true;
  EXPECT_EQ(inject(backend), "receiving on a closed channel");

  // Without a live session every event is refused with the session's error, and the thread stays.
  unshare();
  EXPECT_EQ(inject(backend), kNotShared);
  share(true);
  task_gone_ = false;
  EXPECT_EQ(inject(backend), "portal says no");
}

TEST_F(WaylandInputTest, VirtualDevicesAreMadeOncePerSession) {
  share(false);
  auto queue = wayland_input(sessions_);
  ASSERT_TRUE(queue);
  input::Backend backend = std::move(queue).value();
  EXPECT_EQ(inject(backend), "ok");
  EXPECT_EQ(inject(backend), "ok");
  EXPECT_EQ(recorded_.take(), (std::vector<std::string>{"touch", "devices DP-1 1920x1080",
                                                        "device0", "touch", "device0"}));

  // Shared again: new devices on first use.
  share(false);
  EXPECT_EQ(inject(backend), "ok");
  EXPECT_EQ(recorded_.take(),
            (std::vector<std::string>{"touch", "devices DP-1 1920x1080", "device1"}));

  // Devices that cannot start answer with their error; the next event tries again.
  share(false);
  refuse_devices_ = true;
  EXPECT_EQ(inject(backend), "the compositor takes no virtual input");
  refuse_devices_ = false;
  EXPECT_EQ(inject(backend), "ok");
  EXPECT_EQ(recorded_.take(), (std::vector<std::string>{"touch", "devices DP-1 1920x1080", "touch",
                                                        "devices DP-1 1920x1080", "device2"}));

  // Devices whose thread has ended: that event is lost, the next one gets new devices.
  devices_.back()->receiver->close();
  EXPECT_EQ(inject(backend), "receiving on a closed channel");
  EXPECT_EQ(inject(backend), "ok");
  EXPECT_EQ(recorded_.take(),
            (std::vector<std::string>{"touch", "touch", "devices DP-1 1920x1080", "device3"}));
}

}  // namespace
}  // namespace vornalith::bridge::remote_desktop
