#include "client/desktop/cloud.hpp"

#include "client/parts.hpp"

namespace vornalith::client::desktop {

std::shared_ptr<session::Leases> cloud_leases() {
  return nullptr;
}

boost::asio::awaitable<std::optional<Error>> run_cloud(std::shared_ptr<Context>, bool) {
  co_return not_built("the cloud link");
}

}  // namespace vornalith::client::desktop
