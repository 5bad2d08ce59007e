#include "client/parts.hpp"

#include "client/bridge/bridge.hpp"
#include "client/bridge_check.hpp"
#include "client/desktop/run.hpp"
#include "client/permissions.hpp"
#include "client/update/command.hpp"
#include "client/update/release.hpp"
#include "rt/blocking.hpp"

namespace vornalith::client {

namespace asio = boost::asio;

Error not_built(std::string_view what) {
  return Error(std::string(what) + " is not built into this vornalith yet");
}

asio::awaitable<std::optional<Error>> Parts::run_desktop(DesktopLaunch launch) {
  // Named, not a braced temporary: GCC 12 destroys aggregate temporaries of a full-expression
  // that contains a co_await twice.
  bridge::BridgeOptions options;
  co_return co_await desktop::run(std::move(launch), std::move(options));
}

asio::awaitable<Result<std::vector<Encoder>>> Parts::encoders(const Config& config,
                                                              bool test_source) {
  bridge::BridgeOptions options{test_source, config.openh264, config.control, {}};
  auto started = co_await bridge::Bridge::start(std::move(options));
  if (!started.ok()) co_return started.error();
  std::vector<Encoder> encoders = started.value().state().encoders;
  started.value().stop();
  co_return encoders;
}

Result<std::vector<bridge::Permission>> Parts::missing_permissions(bool control) {
  return bridge_check::missing(control);
}

asio::awaitable<Result<PermissionReport>> Parts::permissions(const std::filesystem::path& config,
                                                             std::uint64_t wait, bool json) {
  permissions::Check check = [this](bool control) { return missing_permissions(control); };
  co_return co_await permissions::run(config, wait, json, std::move(check));
}

asio::awaitable<Result<int>> Parts::update(const command::Update& update,
                                           const std::filesystem::path& config) {
  co_return co_await update::run(update, config);
}

asio::awaitable<Result<int>> Parts::install(const std::optional<std::filesystem::path>& archive) {
  auto work = [archive] { return update::install(archive); };
  if (auto e = co_await rt::run_blocking(std::move(work))) co_return std::move(*e);
  co_return 0;
}

std::optional<Error> Parts::link_commands() {
  return update::link();
}

}  // namespace vornalith::client
