#include "client/up.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "client/config.hpp"
#include "client/service.hpp"
#include "peer/cloud_sign_in.hpp"
#include "peer/http_client.hpp"
#include "rt/timer.hpp"

namespace vornalith::client::up {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

void say(std::FILE* stream, const std::string& line) {
  std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

std::string without_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/')
    text.pop_back();
  return text;
}

bool accepted(const Me& me) {
  return me.kind == std::optional<std::string>("desktop") && (!me.oidc || me.user_account);
}

Clock::time_point deadline_after(std::uint64_t seconds) {
  // Beyond a century the deadline is as good as never; the clock cannot hold much more.
  constexpr std::uint64_t kLongest = 100ull * 365 * 24 * 3600;
  return Clock::now() + std::chrono::seconds(std::min(seconds, kLongest));
}

}  // namespace

Error by_hand(const local::Status& status) {
  return Error("vornalith " + status.version + " is running outside the service (pid " +
               std::to_string(status.pid) + "); stop it, then run `vornalith up` again");
}

asio::awaitable<Result<local::Status>> started(std::optional<std::uint32_t> old_pid,
                                               fs::path config, Timing timing) {
  auto deadline = Clock::now() + timing.start_time_limit;
  bool wayland = std::getenv("WAYLAND_DISPLAY") != nullptr;
  std::optional<Clock::time_point> settled;
  for (;;) {
    auto answer = co_await local::status(config, timing.ask);
    if (!answer.ok()) {
      if (Clock::now() >= deadline) co_return answer.error();
      co_await rt::sleep_for(timing.poll);
      continue;
    }
    const local::Status& status = answer.value();
    if (old_pid && status.pid == *old_pid) {
      if (Clock::now() >= deadline) co_return Error("it did not start within 90 seconds");
      co_await rt::sleep_for(timing.poll);
      continue;
    }
    // On Wayland the bridge may wait for a person to approve the portal's sharing request, so
    // the settle time runs from the first answer even while it starts.
    if (!status.starting || wayland) {
      if (!settled) settled = Clock::now();
      if (Clock::now() - *settled > timing.settle_time) co_return status;
    }
    if (status.link.connected) co_return status;
    if (Clock::now() >= deadline) co_return status;
    co_await rt::sleep_for(timing.poll);
  }
}

asio::awaitable<Result<Outcome>> run(command::Up up, fs::path config_path, Parts& parts,
                                     Timing timing) {
  auto loaded = Config::load(config_path);
  if (!loaded.ok()) co_return loaded.error();
  Config config = std::move(loaded).value();

  if (!up.cloud && config.cloud.empty()) co_return Error("which cloud? pass --cloud <url>");
  std::string cloud = without_trailing_slashes(up.cloud ? *up.cloud : config.cloud);

  // A token saved for another cloud is never sent to this one.
  std::string token =
      without_trailing_slashes(config.cloud) == cloud ? config.token : std::string();
  // Made before the co_await: GCC 12 destroys a temporary of a conditional expression inside
  // a co_await's arguments twice.
  std::optional<std::string> bearer;
  if (!token.empty()) bearer = token;
  auto me = co_await peer::cloud::me(cloud, std::move(bearer));
  if (!me.ok()) co_return me.error();

  bool joined = false;
  if (accepted(me.value())) {
    say(stderr, "Joined " + cloud + " as " + config.name + ".");
  } else {
    Result<Minted> minted = Error("");
    if (up.code) {
      minted = co_await peer::cloud::pair(cloud, *up.code);
    } else if (me.value().oidc) {
      bool json = up.json;
      auto handoff = [json](const std::string& url, const std::string& code) {
        if (json) {
          std::string line;
          json::Writer w(line);
          w.begin_object();
          w.key("handoff");
          w.begin_object();
          w.key("code");
          w.string(code);
          w.key("url");
          w.string(url);
          w.end_object();
          w.end_object();
          say(stdout, line);
        } else {
          say(stderr, "Open " + url + " and confirm the code " + code);
        }
      };
      std::string name = up.name.value_or(config.name);
      peer::cloud::Handoff show = handoff;
      minted = co_await peer::cloud::login_with(cloud, "desktop", std::move(name), std::move(show));
    } else {
      co_return Error(cloud + " needs a pairing code: choose Add a desktop there and pass --code");
    }
    if (!minted.ok()) co_return minted.error();
    say(stderr, "Joined " + cloud + " as " + minted.value().name + ".");
    config.token = minted.value().token;
    config.name = minted.value().name;
    joined = true;
  }

  bool cloud_changed = false;
  if (joined || config.cloud != cloud) {
    cloud_changed = config.cloud != cloud;
    config.cloud = cloud;
    if (auto e = config.save(config_path)) co_return std::move(*e);
  }

  auto executable = service::current_executable();
  if (!executable.ok()) co_return executable.error();
  Service service{executable.value(), {"--service"}};
  if (config_path != config::default_path()) {
    service.arguments.push_back("--config");
    service.arguments.push_back(config_path.string());
  }
  auto changed = service.install();
  if (!changed.ok()) co_return changed.error();
  bool restart = changed.value() || up.restart;

  auto running = co_await local::status(config_path, timing.ask);
  std::optional<local::Status> answering;
  if (running.ok()) answering = running.value();

  if (!restart) {
    if (answering && !answering->service) co_return by_hand(*answering);
    restart = joined || cloud_changed || !answering || answering->version != kVersion;
  }

  if (restart && std::getenv("VORNALITH_SERVICE") != nullptr) {
    // A process of the service cannot restart the service it belongs to: the restart would end
    // it halfway. A transient unit outlives the service and does the work instead.
    auto log = Service::detach(config_path, {"up", "--wait", "0s", "--restart"}, "up.log");
    if (!log.ok()) co_return log.error();
    if (up.json) {
      std::string line;
      json::Writer w(line);
      w.begin_object();
      w.key("detached");
      w.boolean(true);
      w.key("log");
      w.string(log.value().string());
      w.end_object();
      say(stdout, line);
    } else {
      say(stderr, "Restarting " + std::string(kUnitDescription) +
                      " outside this desktop's own processes, since that ends this shell; its "
                      "output goes to " +
                      log.value().string() + ".");
    }
    co_return Outcome(Detached{log.value()});
  }

  if (auto e = service.start(restart)) co_return std::move(*e);
  std::string word = "Kept";
  std::optional<std::uint32_t> replaced;
  if (!answering) {
    word = "Started";
  } else if (restart) {
    word = "Restarted";
    replaced = answering->pid;
  }

  auto first = co_await started(replaced, config_path, timing);
  if (!first.ok()) {
    co_return first.error().context(
        "the systemd user unit vornalith.service did not start; see "
        "`journalctl --user -u vornalith.service`");
  }
  if (!first.value().service) co_return by_hand(first.value());
  say(stderr, word + " " + std::string(kUnitDescription) + ", running vornalith " +
                  first.value().version + ".");

  if (auto e = parts.link_commands()) {
    say(stderr, "point vornalith and kest on the PATH here: " + e->joined());
  }

  auto permissions = co_await parts.permissions(config_path, up.wait, up.json);
  if (!permissions.ok()) co_return permissions.error();
  if (!permissions.value().ok) co_return Outcome(permissions.value());

  auto bridge_deadline = deadline_after(up.wait);
  for (;;) {
    auto status = co_await local::status(config_path, timing.ask);
    if (!status.ok()) co_return status.error();
    if (!status.value().starting) break;
    if (Clock::now() >= bridge_deadline) {
      co_return Error(
          "the bridge is still starting; finish the desktop portal's sharing request and inspect "
          "`journalctl --user -u vornalith.service`");
    }
    co_await rt::sleep_for(timing.bridge_poll);
  }

  auto second = co_await started(std::nullopt, config_path, timing);
  if (!second.ok()) co_return second.error();
  if (second.value().link.connected) co_return Outcome(permissions.value());
  if (second.value().link.error) {
    co_return Error("desktop has not connected to " + second.value().cloud + ": " +
                    *second.value().link.error);
  }
  co_return Error("desktop has not connected to " + second.value().cloud +
                  ": still starting; inspect the service log");
}

}  // namespace vornalith::client::up
