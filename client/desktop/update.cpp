#include "client/desktop/update.hpp"

#include <optional>
#include <string>
#include <utility>

#include "client-log/client_log.hpp"
#include "client-log/diagnostics.hpp"
#include "client/service.hpp"
#include "client/update/catalog.hpp"
#include "client/update/command.hpp"
#include "client/update/release.hpp"
#include "rt/blocking.hpp"

namespace vornalith::client::desktop {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

void report(std::string_view message, std::string version) {
  client_log::info("update", message, client_log::object({{"version", std::move(version)}}));
}

// None when there is nothing to move to; otherwise the prepared version.
asio::awaitable<Result<std::optional<std::string>>> prepare_newer(fs::path config) {
  auto host = update::release_host(config);
  if (!host.ok()) co_return host.error();
  auto read = co_await update::catalog(host.value());
  if (!read.ok()) co_return read.error();
  const update::Catalog found = read.value();
  auto version = update::catalog_version(found);
  if (!version.ok()) co_return version.error();
  if (!update::newer(version.value())) {
    report("No update is available.", found.version);
    co_return std::optional<std::string>();
  }
  auto dir = update::versions();
  if (!dir.ok()) co_return dir.error();
  std::error_code ec;
  if (fs::exists(update::rejected(dir.value() / found.version), ec)) {
    report("The newest release was rejected before.", found.version);
    co_return std::optional<std::string>();
  }
  auto take = [] { return update::lock(); };
  auto held = co_await rt::run_blocking(std::move(take));
  if (!held.ok()) co_return held.error();
  auto prepared = co_await update::prepare(found);
  if (!prepared.ok()) co_return prepared.error();
  co_return std::optional<std::string>(found.version);
}

// Closes admission once no session is live.
asio::awaitable<void> until_idle(const std::shared_ptr<LiveGate>& live) {
  auto changes = live->subscribe();
  for (;;) {
    (void)changes.borrow_and_update();
    if (live->set_updating(true)) co_return;
    if (!co_await changes.changed()) co_return;
  }
}

asio::awaitable<void> round(std::shared_ptr<LiveGate> live, fs::path config,
                            const rt::Clock& clock) {
  auto prepared = co_await prepare_newer(config);
  if (!prepared.ok()) {
    diagnostics::failure("update", "Update failed.", prepared.error());
    co_return;
  }
  if (!prepared.value()) co_return;
  const std::string version = *prepared.value();
  co_await until_idle(live);
  auto detach = [config, version] {
    return Service::detach(config, {"update", "--prepared", version}, "update.log");
  };
  auto log = co_await rt::run_blocking(std::move(detach));
  if (!log.ok()) {
    live->set_updating(false);
    diagnostics::failure("update", "Update failed.", log.error());
    co_return;
  }
  report("Moving to a new release.", version);
  co_await clock.sleep_until(clock.now() + kHandOffLimit);
  live->set_updating(false);
}

}  // namespace

asio::awaitable<void> run_updates(std::shared_ptr<LiveGate> live, fs::path config,
                                  const rt::Clock& clock) {
  // Sessions wait while an update of the installation runs (one that restarted this service, or
  // an install by hand).
  auto wait = [] { return update::settled(); };
  if (auto e = co_await rt::run_blocking(std::move(wait))) {
    diagnostics::failure("update", "Update failed.", *e);
  }
  live->set_updating(false);
  // Check times are fixed at start + 15 s + k × 4 h; a round that overran its slot is followed at
  // once by the next one.
  rt::Clock::TimePoint next = clock.now() + kFirstCheck;
  for (;;) {
    co_await clock.sleep_until(next);
    next += kCheckPeriod;
    co_await round(live, config, clock);
  }
}

}  // namespace vornalith::client::desktop
