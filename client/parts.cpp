#include "client/parts.hpp"

#include "client/bridge/bridge.hpp"
#include "client/bridge_check.hpp"
#include "client/desktop/run.hpp"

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

asio::awaitable<Result<PermissionReport>> Parts::permissions(const std::filesystem::path&,
                                                             std::uint64_t, bool) {
  co_return not_built("the permission wizard");
}

asio::awaitable<Result<int>> Parts::update(const command::Update&, const std::filesystem::path&) {
  co_return not_built("the updater");
}

asio::awaitable<Result<int>> Parts::install(const std::optional<std::filesystem::path>&) {
  co_return not_built("the release installer");
}

std::optional<Error> Parts::link_commands() {
  return not_built("linking the commands onto the PATH");
}

}  // namespace vornalith::client
