#include "client/parts.hpp"

#include "client/bridge_check.hpp"

namespace vornalith::client {

namespace asio = boost::asio;

Error not_built(std::string_view what) {
  return Error(std::string(what) + " is not built into this vornalith yet");
}

asio::awaitable<std::optional<Error>> Parts::run_desktop(DesktopLaunch) {
  co_return not_built("the desktop");
}

asio::awaitable<Result<std::vector<Encoder>>> Parts::encoders(const Config&, bool) {
  co_return not_built("the bridge supervisor").context("start vornalith-bridge");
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
