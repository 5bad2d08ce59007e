#include "client/desktop/cloud.hpp"

#include <utility>

#include <boost/asio/this_coro.hpp>

#include "client/desktop/link.hpp"
#include "client/desktop/routes.hpp"
#include "client/desktop/update.hpp"
#include "client/preview/thumbnail.hpp"
#include "client/session/lease_keeper.hpp"
#include "rt/runtime.hpp"

namespace vornalith::client::desktop {

namespace asio = boost::asio;

namespace {

class CloudLeases final : public session::Leases {
 public:
  asio::awaitable<session::LeaseOutcome> lease(const Config& config,
                                               std::string controller) override {
    co_return co_await session::cloud::lease(config.cloud, config.token, std::move(controller));
  }

  asio::awaitable<void> keep(const Config& config, session::Keeper keeper) override {
    session::KeeperArgs args{config.cloud,
                             config.token,
                             std::move(keeper.controller),
                             std::move(keeper.scopes),
                             keeper.deadline,
                             [session = keeper.session] { session.close(); },
                             std::move(keeper.publish)};
    co_await session::keep_lease(std::move(args));
  }
};

// The cloud link's sessions: one route table for the life of the run, across reconnections.
class CloudSessions final : public Sessions {
 public:
  CloudSessions(asio::any_io_executor executor, std::shared_ptr<Context> context, Signals signals)
      : context_(std::move(context)), signals_(std::move(signals)), routes_(std::move(executor)) {}

  void offer(signalling::Offer offer, std::vector<IceServer> servers) override {
    routes_.offer(context_, std::move(offer.session), std::move(offer.sdp),
                  std::move(offer.from).value(), false, std::move(servers), signals_);
  }
  void forward(Signal signal) override { routes_.forward(signal); }

 private:
  std::shared_ptr<Context> context_;
  Signals signals_;
  Routes routes_;
};

}  // namespace

std::shared_ptr<session::Leases> cloud_leases() {
  return std::make_shared<CloudLeases>();
}

asio::awaitable<std::optional<Error>> run_cloud(std::shared_ptr<Context> context, bool service) {
  auto executor = co_await asio::this_coro::executor;
  // No structured bindings in coroutines: GCC 12 miscompiles some.
  auto outbound = rt::watch<SignalSender>(std::nullopt);
  CloudSessions sessions(executor, context, Signals(std::move(outbound.second)));
  if (service) {
    rt::spawn(executor, run_updates(context->live, context->config_path), rt::report_task_failure);
  }
  PreviewJob thumbnail = [bridge = context->bridge](std::uint32_t width, std::uint32_t height) {
    return preview::job(bridge, width, height);
  };
  LinkParts parts{context->config, context->bridge.changes(),
                  context->link,   std::move(outbound.first),
                  sessions,        std::move(thumbnail)};
  co_await keep_link(std::move(parts));
  co_return std::nullopt;
}

}  // namespace vornalith::client::desktop
