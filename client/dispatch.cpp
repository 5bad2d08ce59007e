#include "client/dispatch.hpp"
#include "client/detail/text.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <system_error>

#include <boost/asio/use_awaitable.hpp>

#include "client-log/diagnostics.hpp"
#include "client/config.hpp"
#include "client/local_ask.hpp"
#include "client/report.hpp"
#include "client/up.hpp"
#include "client/update/release.hpp"
#include "peer/http_client.hpp"
#include "rt/blocking.hpp"

namespace vornalith::client {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kEncoderNameColumn = 20;

void print_out(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

asio::awaitable<Result<int>> status(const command::Status& command, const fs::path& path,
                                    Parts& parts) {
  auto loaded = Config::load(path);
  if (!loaded.ok()) co_return loaded.error();
  const Config& config = loaded.value();

  auto running = co_await local::status(path);
  bool signed_in = false;
  if (!config.cloud.empty()) {
    // Made before the co_await: GCC 12 destroys a temporary of a conditional expression inside
    // a co_await's arguments twice.
    std::optional<std::string> token;
    if (!config.token.empty()) token = config.token;
    auto me = co_await peer::cloud::me(config.cloud, std::move(token));
    signed_in = me.ok() && me.value().kind == std::optional<std::string>("desktop") &&
                (!me.value().oidc || me.value().user_account);
  }
  bool control = config.control;
  auto check = [&parts, control] { return parts.missing_permissions(control); };
  auto missing = co_await rt::run_blocking(std::move(check));
  if (!missing.ok()) co_return missing.error();

  bool connected = running.ok() && running.value().link.connected;
  if (command.json) {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("agent_cursor");
    json::write(w, config.agent_cursor);
    w.key("cloud");
    w.string(config.cloud);
    w.key("connected");
    w.boolean(connected);
    w.key("error");
    if (running.ok() && running.value().link.error) {
      w.string(*running.value().link.error);
    } else {
      w.null();
    }
    w.key("missing");
    json::write(w, missing.value());
    w.key("name");
    w.string(config.name);
    w.key("needed");
    w.begin_array();
    w.end_array();
    w.key("running");
    w.boolean(running.ok());
    w.key("signed_in");
    w.boolean(signed_in);
    w.key("starting");
    w.boolean(running.ok() && running.value().starting);
    w.end_object();
    print_out(out + "\n");
  } else {
    print_out(config.name + ": " + (connected ? "connected" : "not connected") + "\n");
  }
  co_return 0;
}

asio::awaitable<Result<int>> serve_desktop(const Args& args, const fs::path& path, Parts& parts) {
  auto loaded = Config::load(path);
  if (!loaded.ok()) co_return loaded.error();
  if (loaded.value().token.empty() && !args.local) {
    co_return Error("not joined to a cloud yet; run `vornalith up --cloud <url> --code <code>`");
  }
  DesktopLaunch launch{std::move(loaded).value(), path, args.test_source, args.service, args.local};
  if (auto e = co_await parts.run_desktop(std::move(launch))) co_return std::move(*e);
  co_return 0;
}

}  // namespace

Result<fs::path> absolute_config(const fs::path& path) {
  if (path.empty()) return Error("cannot make an empty path absolute");
  if (path.is_absolute()) return path;
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return detail::os_error(ec);
  return cwd / path;
}

std::string encoder_line(const Encoder& encoder) {
  std::string line = encoder.name;
  if (line.size() < kEncoderNameColumn) line.append(kEncoderNameColumn - line.size(), ' ');
  line += " ";
  line += debug_name(encoder.codec);
  if (!encoder.hardware) line += " (software)";
  return line;
}

asio::awaitable<Result<int>> run(Args args, Parts& parts) {
  auto resolved = absolute_config(args.config.value_or(config::default_path()));
  if (!resolved.ok()) co_return resolved.error();
  const fs::path path = resolved.value();
  if (!args.command) co_return co_await serve_desktop(args, path, parts);

  const Command& command = *args.command;
  if (auto* up = std::get_if<command::Up>(&command)) {
    auto outcome = co_await up::run(*up, path, parts);
    if (!outcome.ok()) co_return outcome.error();
    if (std::holds_alternative<up::Detached>(outcome.value())) co_return 0;
    co_return print_permissions(std::get<PermissionReport>(outcome.value()), up->json);
  }
  if (auto* s = std::get_if<command::Status>(&command)) co_return co_await status(*s, path, parts);
  if (auto* d = std::get_if<command::Doctor>(&command)) {
    auto answer = co_await local::doctor(path, true);
    if (!answer.ok()) co_return answer.error();
    co_return report(answer.value(), d->json);
  }
  if (auto* p = std::get_if<command::Permissions>(&command)) {
    auto outcome = co_await parts.permissions(path, p->wait, p->json);
    if (!outcome.ok()) co_return outcome.error();
    co_return print_permissions(outcome.value(), p->json);
  }
  if (auto* u = std::get_if<command::Update>(&command)) co_return co_await parts.update(*u, path);
  if (auto* i = std::get_if<command::Install>(&command)) {
    co_return co_await parts.install(i->archive);
  }
  if (auto* v = std::get_if<command::Verify>(&command)) {
    if (auto e = update::verify_release(v->directory)) co_return std::move(*e);
    co_return 0;
  }
  if (std::holds_alternative<command::Encoders>(command)) {
    auto loaded = Config::load(path);
    if (!loaded.ok()) co_return loaded.error();
    auto encoders = co_await parts.encoders(loaded.value(), args.test_source);
    if (!encoders.ok()) co_return encoders.error();
    std::string out;
    for (const auto& e : encoders.value())
      out += encoder_line(e) + "\n";
    print_out(out);
    co_return 0;
  }
  if (auto* c = std::get_if<command::AgentCursor>(&command)) {
    auto loaded = Config::load(path);
    if (!loaded.ok()) co_return loaded.error();
    Config config = std::move(loaded).value();
    config.agent_cursor = c->cursor;
    if (auto e = config.save(path)) co_return std::move(*e);
    co_return 0;
  }
  const auto& logs = std::get<command::Logs>(command);
  auto written = diagnostics::export_logs(logs.path);
  if (!written.ok()) co_return written.error();
  print_out(written.value().string() + "\n");
  co_return 0;
}

}  // namespace vornalith::client
