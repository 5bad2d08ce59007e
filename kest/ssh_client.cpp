#include "kest/ssh.hpp"

namespace vornalith::kest::ssh {

namespace asio = boost::asio;

asio::awaitable<Result<json::Value>> exec(Connection&, std::string) {
  co_return Error("exec needs the SSH client, which is not built into this kest yet");
}

asio::awaitable<Result<int>> interactive(Connection&, std::optional<std::string>) {
  co_return Error("the SSH client is not built into this kest yet");
}

}  // namespace vornalith::kest::ssh
