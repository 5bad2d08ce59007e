// A desktop in the test's own process: the real bridge on its test source under the service's
// supervision, the shared `Context`, and route tables fed by viewers over in-memory links, so
// that a test chooses each caller's scopes and can count what the desktop holds afterwards.
#pragma once

#include <signal.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "client/desktop/context.hpp"
#include "client/desktop/routes.hpp"
#include "client/desktop/tests/viewer.hpp"
#include "proto/tests/time_limits.hpp"
#include "rt/queue.hpp"
#include "rt/runtime.hpp"
#include "rt/timer.hpp"

namespace vornalith::client::testing {

// Polls `condition` every 20 ms for at most `limit` (times the tests' time scale).
template <class F>
boost::asio::awaitable<bool> eventually(F condition, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + test_time::limit(limit);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= until) co_return false;
    co_await rt::sleep_for(std::chrono::milliseconds(20));
  }
  co_return true;
}

class Harness {
 public:
  // With `test_source` false the bridge captures the X11 screen of DISPLAY.
  explicit Harness(Config config = test_config(), bool test_source = true)
      : config_(std::move(config)), test_source_(test_source) {}
  ~Harness() {
    if (context_) context_->bridge.stop();
  }

  static Config test_config() {
    Config config = Config::defaults();
    config.name = "test desktop";
    return config;
  }

  // Starts the bridge; call on the runtime before anything else.
  boost::asio::awaitable<void> start() {
    bridge::BridgeOptions options;
    options.test_source = test_source_;
    options.openh264 = false;
    options.control = config_.control;
    options.program = VORNALITH_BRIDGE_EXE;
    auto started = co_await bridge::Bridge::start(std::move(options));
    if (!started.ok()) throw std::runtime_error(started.error().joined());
    context_ = std::make_shared<desktop::Context>(
        desktop::Context{config_, "", started.value(), rt::watch<Link>(Link()).first,
                         std::make_shared<desktop::LiveGate>(desktop::LiveCount(0)), nullptr});
  }

  desktop::Context& context() { return *context_; }
  bridge::Bridge& bridge() { return context_->bridge; }
  std::uint32_t live() const { return context_->live->count().value_or(999); }

  // How the viewer's link hands its signals to the route table.
  enum class Delivery {
    kPlain,
    // The viewer's "close" comes behind candidates for its session, all forwarded in one burst
    // while the runtime's other worker is held: the session's waiting read takes the first one,
    // kRouteQueue more fill the route's queue, and the close finds it full. Needs a runtime of
    // two workers (run()).
    kCrowdedClose,
  };

  // A viewer whose offers reach a route table of their own as `scopes`.
  boost::asio::awaitable<std::unique_ptr<Viewer>> viewer(std::vector<Scope> scopes, std::string id,
                                                         Delivery mode = Delivery::kPlain) {
    auto executor = co_await boost::asio::this_coro::executor;
    auto to_desktop = rt::channel<Signal>(32);
    auto to_viewer = rt::channel<Signal>(32);
    // Detached: it ends with the viewer's link, and goes with the runtime at the latest.
    rt::spawn(executor,
              link(context_, executor, std::move(to_desktop.second),
                   desktop::Signals::fixed(to_viewer.first), Caller{"", "tester", scopes}, mode),
              [](std::exception_ptr) {});
    co_return co_await Viewer::open(to_desktop.first, std::move(to_viewer.second), std::move(id));
  }

  // Sends SIGKILL to the running bridge child and returns once a new child is ready.
  boost::asio::awaitable<void> kill_bridge() {
    auto pid = bridge().child_pid();
    if (!pid) throw std::runtime_error("no bridge child");
    ::kill(*pid, SIGKILL);
    bool restarted = co_await eventually(
        [&] {
          auto now = bridge().child_pid();
          return now && *now != *pid && bridge().ready();
        },
        std::chrono::seconds(30));
    if (!restarted) throw std::runtime_error("the bridge was not restarted");
  }

 private:
  // `executor` is the runtime's own, not a strand: a blocker posted to it runs on another worker.
  static boost::asio::awaitable<void> link(std::shared_ptr<desktop::Context> context,
                                           boost::asio::any_io_executor executor,
                                           rt::Receiver<Signal> in, desktop::Signals signals,
                                           Caller caller, Delivery mode) {
    desktop::Routes routes(executor);
    while (auto signal = co_await in.recv()) {
      if (auto* offer = std::get_if<signalling::Offer>(&*signal)) {
        routes.offer(context, offer->session, offer->sdp, caller, true, {}, signals);
      } else if (auto* close = std::get_if<signalling::Close>(&*signal);
                 close && mode == Delivery::kCrowdedClose) {
        // Shared with the blocker, which may still be waking up when this block is left.
        struct Hold {
          std::atomic<bool> holding = false;
          std::latch release{1};
        };
        auto hold = std::make_shared<Hold>();
        boost::asio::post(executor, [hold] {
          hold->holding = true;
          hold->release.wait();
        });
        while (!hold->holding)
          std::this_thread::yield();
        for (std::size_t i = 0; i < desktop::kRouteQueue + 1; ++i)
          routes.forward(
              signalling::Candidate{close->session, "candidate:1 1 udp 1 127.0.0.1 9 typ host"});
        routes.forward(*signal);
        hold->release.count_down();
      } else {
        routes.forward(*signal);
      }
    }
  }

  Config config_;
  bool test_source_ = true;
  std::shared_ptr<desktop::Context> context_;
};

}  // namespace vornalith::client::testing
