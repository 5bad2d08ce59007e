#include "kest/repl/mod.hpp"

#include <unistd.h>

#include "kest/config.hpp"
#include "kest/repl/host.hpp"
#include "proto/computer_use.hpp"
#include "repl/server.hpp"

namespace vornalith::kest::repl {

namespace asio = boost::asio;
namespace server = vornalith::repl::server;

asio::awaitable<Result<int>> serve(const Args& args, bool mcp) {
  auto source = desktops(args.local);
  if (!source.ok()) co_return source.error();
  server::Factory factory =
      [desktops = source.value(),
       relay = args.relay]() -> asio::awaitable<Result<std::unique_ptr<vornalith::repl::Repl>>> {
    std::shared_ptr<vornalith::repl::Host> host = std::make_shared<Host>(desktops, relay);
    std::string prelude = computer_use::prelude();
    co_return co_await vornalith::repl::Repl::create(std::move(host), std::move(prelude));
  };
  server::Config config{"vornalith", std::string(kVersion), computer_use::description_text(),
                        std::string(kResetNote)};
  const server::Mode mode = mcp ? server::Mode::mcp : server::Mode::line;
  const server::Streams streams{STDIN_FILENO, stdout};
  auto failed = co_await server::serve(std::move(factory), std::move(config), mode, streams);
  if (failed) co_return *failed;
  co_return 0;
}

}  // namespace vornalith::kest::repl
