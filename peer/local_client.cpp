#include "peer/local_client.hpp"

#include <string>
#include <string_view>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vornalith::peer::local {

namespace asio = boost::asio;

namespace {

Result<asio::local::stream_protocol::endpoint> address(const std::string& path) {
  if (!path.empty() && path.front() == '\0') {
    // Linux abstract namespace: the name is what follows the NUL.
    if (path.size() - 1 > kMaxSocketPath) {
      return Error("abstract socket name must be shorter than SUN_LEN");
    }
  } else {
    if (path.find('\0') != std::string::npos) {
      return Error("paths must not contain interior null bytes");
    }
    if (path.size() > kMaxSocketPath) return Error("path must be shorter than SUN_LEN");
  }
  return asio::local::stream_protocol::endpoint(std::string_view(path));
}

}  // namespace

std::filesystem::path endpoint(const std::filesystem::path& config) {
  const std::string& text = config.native();
  // The last component, ignoring trailing "/" and "." components.
  std::size_t end = text.size();
  for (;;) {
    while (end > 0 && text[end - 1] == '/')
      --end;
    if (end >= 1 && text[end - 1] == '.' && (end == 1 || text[end - 2] == '/')) {
      --end;
      continue;
    }
    break;
  }
  std::size_t start = text.rfind('/', end == 0 ? 0 : end - 1);
  start = (start == std::string::npos || end == 0) ? 0 : start + 1;
  if (end == 0 || start >= end) return config;
  std::string_view name(text.data() + start, end - start);
  if (name == "..") return config;
  std::size_t dot = name.rfind('.');
  std::size_t stem = (dot == std::string_view::npos || dot == 0) ? name.size() : dot;
  return std::filesystem::path(text.substr(0, start + stem) + ".sock");
}

asio::awaitable<Result<Stream>> connect(std::filesystem::path config) {
  std::string context = "no vornalith is running for " + config.string() + "; run `vornalith up`";
  auto at = address(endpoint(config).native());
  if (!at.ok()) co_return at.error().context(context);
  Stream stream(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  co_await stream.async_connect(at.value(), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Error(ec.message()).context(context);
  co_return std::move(stream);
}

}  // namespace vornalith::peer::local
