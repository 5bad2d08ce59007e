#include "client/desktop/doctor.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <variant>

#include <boost/system/system_error.hpp>

#include "client/desktop/shell.hpp"
#include "client/detail/text.hpp"
#include "client/report.hpp"
#include "client/session/video_settings.hpp"
#include "proto/json/utf8.hpp"
#include "rt/blocking.hpp"
#include "rt/select.hpp"

namespace vornalith::client::desktop {

namespace asio = boost::asio;

namespace {

// What the shell check runs, and the word its output must contain.
constexpr const char* kShellCommand = "echo vornalith";
constexpr std::string_view kShellWord = "vornalith";

bool timed_out(const boost::system::system_error& e) {
  return e.code() == asio::error::timed_out;
}

std::string seconds(std::chrono::seconds limit) {
  return std::to_string(limit.count()) + " seconds";
}

Check cloud_check(const Context& context) {
  const std::string& cloud = context.config.cloud;
  // A desktop run with --local and never joined has no cloud to reach: nothing to fail.
  if (context.config.token.empty() && cloud.empty()) {
    return Check{Outcome::kSkipped, "not joined to a cloud"};
  }
  Link link = context.link.borrow();
  if (link.connected) return Check{Outcome::kOk, "connected to " + cloud};
  if (link.error) return Check::failed(*link.error);
  return Check::failed("connecting to " + cloud);
}

// Waits for the stream's first encoded video packet; cursor packets are skipped.
asio::awaitable<std::optional<bridge::StreamError>> first_frame(bridge::Stream& stream) {
  for (;;) {
    auto item = co_await stream.next();
    if (auto* error = std::get_if<bridge::StreamError>(&item)) co_return std::move(*error);
    if (std::holds_alternative<bridge::MediaPacket>(std::get<bridge::Packet>(item))) {
      co_return std::nullopt;
    }
  }
}

asio::awaitable<Check> capture_check(const Context& context) {
  const bridge::Bridge& bridge = context.bridge;
  const bridge::Screen screen = bridge.state().screen;
  try {
    auto shot = co_await rt::with_timeout(bridge.screenshot(std::nullopt, std::nullopt, false),
                                          kScreenshotLimit);
    if (!shot.ok()) co_return Check::failed("screenshot: " + shot.error().joined());
  } catch (const boost::system::system_error& e) {
    if (!timed_out(e)) throw;
    co_return Check::failed("screenshot: no answer within " + seconds(kScreenshotLimit));
  }

  const std::vector<Encoder> encoders = context.encoders();
  if (encoders.empty()) co_return Check::failed("no working video encoder");
  const Encoder& encoder = encoders.front();
  // As a session without quality overrides would ask for it.
  bridge::VideoSettings settings =
      session::video_settings(context.config.video, screen, Quality{}, encoder, false);
  auto opened = co_await bridge.video(std::move(settings));
  if (auto* refused = std::get_if<bridge::StreamError>(&opened)) {
    co_return Check::failed("video: " + refused->error.joined());
  }
  bridge::Stream stream = std::get<bridge::Stream>(std::move(opened));
  std::optional<bridge::StreamError> ended;
  try {
    ended = co_await rt::with_timeout(first_frame(stream), kFirstFrameLimit);
  } catch (const boost::system::system_error& e) {
    if (!timed_out(e)) throw;
    co_return Check::failed("video: no frame within " + seconds(kFirstFrameLimit));
  }
  if (ended) co_return Check::failed("video: " + ended->error.joined());
  co_return Check{Outcome::kOk, "took a " + std::to_string(screen.width) + "\u00d7" +
                                    std::to_string(screen.height) +
                                    " screenshot and encoded video with " + encoder.name};
}

asio::awaitable<Check> input_check(const Context& context) {
  try {
    co_return co_await rt::with_timeout(context.bridge.check_input(), kInputCheckLimit);
  } catch (const boost::system::system_error& e) {
    if (!timed_out(e)) throw;
  }
  co_return Check::failed("the bridge did not answer within " + seconds(kInputCheckLimit));
}

// The command through the user's shell, on a thread of its own: it blocks until the shell ends.
asio::awaitable<Check> shell_check(const ShellVariables& variables) {
  const std::filesystem::path shell = user_shell(variables);
  const std::string path = shell.string();
  auto check = [shell, home = home_directory(variables)] {
    return run_command(shell, kShellCommand, kShellCheckLimit, home);
  };
  auto result = co_await rt::run_blocking(std::move(check));
  if (!result.ok()) co_return Check::failed(result.error().joined());
  const std::optional<Ran>& ran = result.value();
  if (!ran) co_return Check::failed(path + " did not finish within " + seconds(kShellCheckLimit));
  if (ran->success && utf8::lossy(ran->out).find(kShellWord) != std::string::npos) {
    co_return Check{Outcome::kOk, path + " ran a command"};
  }
  co_return Check::failed(path + " exited with " + ran->status + ": " +
                          detail::trim(utf8::lossy(ran->err)));
}

}  // namespace

asio::awaitable<Doctor> doctor(const Context& context, std::vector<Scope> scopes, bool input) {
  auto has = [&scopes](Scope scope) {
    return std::find(scopes.begin(), scopes.end(), scope) != scopes.end();
  };
  Checks checks;
  checks.cloud = cloud_check(context);

  if (!has(Scope::kView)) {
    checks.capture = Check{Outcome::kSkipped, "this session lacks the view scope"};
  } else {
    checks.capture = co_await capture_check(context);
  }

  if (!context.config.control) {
    checks.input = Check{Outcome::kSkipped, "input is off in client.toml"};
  } else if (!has(Scope::kControl)) {
    checks.input = Check{Outcome::kSkipped, "this session lacks the control scope"};
  } else if (!input) {
    checks.input = Check{Outcome::kSkipped, "not checked"};
  } else {
    checks.input = co_await input_check(context);
  }

  if (!context.config.shell) {
    checks.shell = Check{Outcome::kSkipped, "shells are off in client.toml"};
  } else if (!has(Scope::kShell)) {
    checks.shell = Check{Outcome::kSkipped, "this session lacks the shell scope"};
  } else {
    checks.shell = co_await shell_check(context.shell_variables);
  }

  std::vector<bridge::Permission> missing = context.bridge.state().missing;
  std::vector<Handoff> handoffs = doctor_handoffs(context.config.name, missing, checks);
  co_return doctor_report(context.config.name, std::move(checks), std::move(missing),
                          std::move(handoffs));
}

}  // namespace vornalith::client::desktop
