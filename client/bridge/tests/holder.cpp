// A stand-in desktop service for the supervision tests: starts the bridge given as its argument on
// the test source, prints the child's process id, and waits to be killed.
#include <unistd.h>

#include <cstdio>

#include "client/bridge/bridge.hpp"
#include "rt/runtime.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  vornalith::rt::Runtime runtime(1);
  auto bridge = *runtime.block_on(
      [](const char* program)
          -> boost::asio::awaitable<std::optional<vornalith::Result<vornalith::bridge::Bridge>>> {
        co_return co_await vornalith::bridge::Bridge::start({true, false, true, program});
      }(argv[1]));
  if (!bridge) {
    std::fprintf(stderr, "%s\n", bridge.error().joined().c_str());
    return 1;
  }
  std::printf("%d\n", bridge.value().child_pid().value_or(-1));
  std::fflush(stdout);
  for (;;)
    ::pause();
}
