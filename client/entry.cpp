#include "client/entry.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "client-log/diagnostics.hpp"
#include "client/dispatch.hpp"
#include "rt/runtime.hpp"

namespace vornalith::client {

namespace {

// Workers of the runtime. Its tasks never block a worker (blocking work runs on threads of its
// own), and a viewer session hands each message through several tasks: with a worker per hardware
// thread, every hand-over woke more idle workers than there was work for, and on a busy computer
// a control request waited for each of them to be scheduled.
constexpr std::size_t kRuntimeThreads = 2;

void write(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

int main_with(const std::vector<std::string>& arguments, Parts& parts) {
  auto parsed = parse(arguments);
  if (auto* exit = std::get_if<ParseExit>(&parsed)) {
    write(stdout, exit->out);
    write(stderr, exit->err);
    return exit->status;
  }
  Args args = std::get<Args>(std::move(parsed));

  diagnostics::init("service", kVersion);
  // Before the runtime's threads exist: the environment is written once, and every process the
  // service starts from here on inherits it.
  if (args.service) ::setenv("VORNALITH_SERVICE", "1", 1);

  std::optional<rt::Runtime> runtime;
  try {
    runtime.emplace(kRuntimeThreads);
  } catch (const std::exception& e) {
    write(stderr, Error(e.what()).exit_text());
    return 1;
  }

  Result<int> outcome = Error("");
  try {
    // block_on wants a default-constructible value.
    auto done = runtime->block_on(
        [](Args args, Parts& parts) -> boost::asio::awaitable<std::optional<Result<int>>> {
          co_return co_await run(std::move(args), parts);
        }(std::move(args), parts));
    outcome = std::move(*done);
  } catch (const std::exception& e) {
    outcome = Error(e.what());
  }
  runtime->stop();
  runtime->join();

  if (!outcome.ok()) {
    diagnostics::fatal(outcome.error());
    write(stderr, outcome.error().exit_text());
    return 1;
  }
  std::fflush(stdout);
  return outcome.value();
}

}  // namespace vornalith::client
