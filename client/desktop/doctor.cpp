#include "client/desktop/doctor.hpp"

#include <algorithm>
#include <string>

#include "client/cli.hpp"

namespace vornalith::client::desktop {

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

  report.checks.shell =
      Check{Outcome::kSkipped, "the SSH server is not built into this vornalith yet"};
  report.missing = context.bridge.state().missing;
  report.ok = !report.checks.failed();
  co_return report;
}

}  // namespace vornalith::client::desktop
