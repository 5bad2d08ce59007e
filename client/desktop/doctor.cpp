#include "client/desktop/doctor.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "client/cli.hpp"
#include "client/desktop/shell.hpp"
#include "client/detail/text.hpp"
#include "proto/json/utf8.hpp"
#include "rt/blocking.hpp"

namespace vornalith::client::desktop {

namespace {

// What the shell check runs, and the word its output must contain.
constexpr const char* kShellCommand = "echo vornalith";
constexpr std::string_view kShellWord = "vornalith";

// The command through the user's shell, on a thread of its own: it blocks until the shell ends.
boost::asio::awaitable<Check> shell_check(const ShellVariables& variables) {
  const std::filesystem::path shell = user_shell(variables);
  const std::string path = shell.string();
  auto check = [shell, home = home_directory(variables)] {
    return run_command(shell, kShellCommand, kShellCheckLimit, home);
  };
  auto result = co_await rt::run_blocking(std::move(check));
  if (!result.ok()) co_return Check::failed(result.error().joined());
  const std::optional<Ran>& ran = result.value();
  if (!ran) {
    co_return Check::failed(path + " did not finish within " +
                            std::to_string(kShellCheckLimit.count()) + " seconds");
  }
  if (ran->success && utf8::lossy(ran->out).find(kShellWord) != std::string::npos) {
    co_return Check{Outcome::kOk, path + " ran a command"};
  }
  co_return Check::failed(path + " exited with " + ran->status + ": " +
                          detail::trim(utf8::lossy(ran->err)));
}

}  // namespace

boost::asio::awaitable<Doctor> doctor(const Context& context, std::vector<Scope> scopes,
                                      bool input) {
  auto has = [&scopes](Scope scope) {
    return std::find(scopes.begin(), scopes.end(), scope) != scopes.end();
  };
  Doctor report;
  report.name = context.config.name;
  report.version = std::string(kVersion);
  report.os = "linux";

  if (context.config.token.empty()) {
    report.checks.cloud = Check{Outcome::kSkipped, "not joined to a cloud"};
  } else {
    Link link = context.link.borrow();
    if (link.connected) {
      report.checks.cloud = Check{Outcome::kOk, "connected"};
    } else {
      report.checks.cloud = Check::failed(link.error.value_or("not connected yet"));
    }
  }

  if (!has(Scope::kView)) {
    report.checks.capture = Check{Outcome::kSkipped, "this session lacks the View scope"};
  } else {
    auto shot = co_await context.bridge.screenshot(std::nullopt, std::nullopt, false);
    if (shot.ok()) {
      const auto& capture = shot.value().capture;
      report.checks.capture =
          Check{Outcome::kOk, std::to_string(capture.width) + "x" + std::to_string(capture.height)};
    } else {
      report.checks.capture = Check::failed(shot.error().joined());
    }
  }

  if (!input) {
    report.checks.input = Check{Outcome::kSkipped, "not checked"};
  } else if (!has(Scope::kControl)) {
    report.checks.input = Check{Outcome::kSkipped, "this session lacks the Control scope"};
  } else {
    report.checks.input = co_await context.bridge.check_input();
  }

  if (!context.config.shell) {
    report.checks.shell = Check{Outcome::kSkipped, "shells are off in client.toml"};
  } else if (!has(Scope::kShell)) {
    report.checks.shell = Check{Outcome::kSkipped, "this session lacks the shell scope"};
  } else {
    report.checks.shell = co_await shell_check(context.shell_variables);
  }
  report.missing = context.bridge.state().missing;
  report.ok = !report.checks.failed();
  co_return report;
}

}  // namespace vornalith::client::desktop
