#include "client/desktop/run.hpp"

#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "client/desktop/cloud.hpp"
#include "client/desktop/context.hpp"
#include "client/desktop/doctor.hpp"
#include "client/desktop/routes.hpp"
#include "client/detail/text.hpp"
#include "client/local_server.hpp"
#include "client/ssh/server.hpp"
#include "rt/blocking.hpp"
#include "rt/oneshot.hpp"
#include "rt/runtime.hpp"

namespace vornalith::client::desktop {

namespace asio = boost::asio;

namespace {

// One local signalling connection's sessions: local offers, no ICE servers, no lease.
class LocalRoutes : public local::Routes {
 public:
  LocalRoutes(asio::any_io_executor executor, std::shared_ptr<Context> context,
              local::Signals signals)
      : context_(std::move(context)),
        signals_(Signals::fixed(signals.sender())),
        routes_(std::move(executor)) {}

  void offer(std::string session, std::string sdp, Caller caller) override {
    routes_.offer(context_, std::move(session), std::move(sdp), std::move(caller), true, {},
                  signals_);
  }
  void forward(Signal signal) override { routes_.forward(signal); }

 private:
  std::shared_ptr<Context> context_;
  Signals signals_;
  desktop::Routes routes_;
};

class LocalContext : public local::Context {
 public:
  LocalContext(asio::any_io_executor executor, std::shared_ptr<desktop::Context> context)
      : executor_(std::move(executor)), context_(std::move(context)) {}

  Link link() const override { return context_->link.borrow(); }
  std::vector<bridge::Permission> missing() const override {
    return context_->bridge.state().missing;
  }
  Desktop presence(std::string_view id) const override { return context_->presence(id); }
  asio::awaitable<Doctor> doctor(std::vector<Scope> scopes, bool input) override {
    co_return co_await desktop::doctor(*context_, std::move(scopes), input);
  }
  std::unique_ptr<local::Routes> routes(local::Signals signals) override {
    return std::make_unique<LocalRoutes>(executor_, context_, std::move(signals));
  }

 private:
  asio::any_io_executor executor_;
  std::shared_ptr<desktop::Context> context_;
};

// Reads standard input until it ends, on a thread of its own: it may be a file, a pipe or a
// terminal, and not every one of them can be waited on by the runtime.
asio::awaitable<std::optional<Error>> drain_stdin() {
  // No structured bindings in coroutines: GCC 12 miscompiles some.
  auto channel = rt::oneshot<std::optional<Error>>();
  auto finished = std::move(channel.second);
  std::thread([done = std::move(channel.first)]() mutable {
    char buffer[kStdinChunk];
    for (;;) {
      ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (n > 0) continue;
      if (n < 0 && errno == EINTR) continue;
      (void)std::move(done).send(n == 0 ? std::nullopt
                                        : std::optional<Error>(detail::os_error(errno)));
      return;
    }
  }).detach();
  auto result = co_await finished.recv();
  co_return result ? std::move(*result) : std::optional<Error>(Error("standard input failed"));
}

// Stops the bridge child without blocking a worker of the runtime.
asio::awaitable<void> stop_bridge(bridge::Bridge bridge) {
  auto stop = [bridge]() mutable {
    bridge.stop();
    return true;
  };
  (void)co_await rt::run_blocking(std::move(stop));
}

}  // namespace

asio::awaitable<std::optional<Error>> run(DesktopLaunch launch,
                                          bridge::BridgeOptions bridge_options) {
  auto executor = co_await asio::this_coro::executor;
  // The SSH host key is read, or made on the first start, before anything is served.
  auto ssh_config = ssh::config(launch.config_path);
  if (!ssh_config.ok()) co_return ssh_config.error();
  auto listener = local::Listener::bind(executor, launch.config_path);
  if (!listener.ok()) co_return listener.error();

  auto published = rt::watch<std::shared_ptr<local::Context>>(nullptr);
  rt::WatchSender<std::shared_ptr<local::Context>> context_tx = std::move(published.first);
  local::Desktop desktop{launch.config.name, launch.config.cloud, launch.service,
                         std::move(published.second)};
  auto record = std::make_shared<local::Desktop>(std::move(desktop));
  rt::spawn(executor, local::Listener::serve(listener.value(), record), rt::report_task_failure);

  bridge_options.test_source = launch.test_source;
  bridge_options.openh264 = launch.config.openh264;
  bridge_options.control = launch.config.control;
  auto started = co_await bridge::Bridge::start(std::move(bridge_options));
  if (!started.ok()) co_return started.error();

  // A local run admits its sessions at once, even with --service: it has no update task that
  // would ever open admission.
  LiveCount first = launch.service && !launch.local ? LiveCount() : LiveCount(0);
  auto context = std::make_shared<Context>(
      Context{launch.config, launch.config_path, started.value(), rt::watch<Link>(Link()).first,
              std::make_shared<LiveGate>(first), nullptr, ssh_config.value()});
  if (context->encoders().empty()) {
    co_await stop_bridge(context->bridge);
    co_return Error("no working video encoder; check `vornalith encoders`");
  }
  if (!launch.local) context->leases = cloud_leases();
  context_tx.send(std::make_shared<LocalContext>(executor, context));

  if (launch.local) {
    auto ended = co_await drain_stdin();
    co_await stop_bridge(context->bridge);
    co_return ended;
  }
  co_return co_await run_cloud(std::move(context), launch.service);
}

}  // namespace vornalith::client::desktop
