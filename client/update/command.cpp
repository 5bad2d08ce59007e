#include "client/update/command.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "client/config.hpp"
#include "client/detail/text.hpp"
#include "client/local_ask.hpp"
#include "client/service.hpp"
#include "client/update/catalog.hpp"
#include "client/update/release.hpp"
#include "proto/json/writer.hpp"
#include "rt/blocking.hpp"

extern char** environ;

namespace vornalith::client::update {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

void say(std::FILE* stream, const std::string& line) {
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

Result<bool> run_up(const fs::path& executable, const fs::path& config, bool json) {
  std::vector<std::string> words = {
      executable.string(), "--config", config.string(), "up", "--wait", "0s"};
  if (json) words.push_back("--json");
  std::vector<char*> argv;
  for (std::string& w : words)
    argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return detail::os_error(rc).context("run " + executable.string());
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return detail::os_error(errno).context("run " + executable.string());
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string check_line(const std::string& latest, bool is_newer, bool json) {
  if (json) {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("latest");
    w.string(latest);
    w.key("update");
    w.boolean(is_newer);
    w.key("version");
    w.string(kVersion);
    w.end_object();
    return out;
  }
  if (is_newer) {
    return "vornalith " + latest + " is out; this is " + std::string(kVersion) +
           ". Run `vornalith update`.";
  }
  return "vornalith " + std::string(kVersion) + " is the newest.";
}

}  // namespace

Result<std::string> release_host(const fs::path& config) {
  auto loaded = Config::load(config);
  if (!loaded.ok()) return loaded.error();
  if (loaded.value().release_host) return *loaded.value().release_host;
  return std::string(kDefaultReleaseHost);
}

std::optional<std::string> regression(const std::optional<Doctor>& before, const Doctor& after) {
  if (!before) return std::nullopt;
  const std::pair<const char*, Check Checks::*> checks[] = {{"cloud", &Checks::cloud},
                                                            {"capture", &Checks::capture},
                                                            {"input", &Checks::input},
                                                            {"shell", &Checks::shell}};
  for (const auto& [name, member] : checks) {
    if ((before->checks.*member).result == Outcome::kOk &&
        (after.checks.*member).result == Outcome::kFailed) {
      return "fails its " + std::string(name) +
             " check, which passed before: " + (after.checks.*member).detail;
    }
  }
  return std::nullopt;
}

asio::awaitable<Result<bool>> up(fs::path executable, fs::path config, bool json) {
  auto work = [executable, config, json] { return run_up(executable, config, json); };
  co_return co_await rt::run_blocking(std::move(work));
}

asio::awaitable<Result<fs::path>> prepare(const Catalog& catalog) {
  auto asset = pick(catalog);
  if (!asset.ok()) co_return asset.error();
  auto dir = versions();
  if (!dir.ok()) co_return dir.error();
  const fs::path release = dir.value() / catalog.version;
  std::error_code ec;
  if (fs::is_directory(fs::symlink_status(release, ec))) co_return release;
  fs::create_directories(dir.value(), ec);
  if (ec) co_return detail::os_error(ec).context("create " + dir.value().string());
  // A file without a name: it goes when closed, whatever happens on the way.
  const int file = ::open(dir.value().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (file < 0) co_return detail::os_error(errno).context("create the download");
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{file};
  if (auto e = co_await fetch(catalog, asset.value(), file)) co_return std::move(*e);
  const std::string version = catalog.version;
  auto work = [file, version] { return unpack(file, version); };
  co_return co_await rt::run_blocking(std::move(work));
}

asio::awaitable<Result<int>> run(command::Update command, fs::path config) {
  auto host = release_host(config);
  if (!host.ok()) co_return host.error();
  auto read = co_await catalog(host.value());
  if (!read.ok()) co_return read.error();
  const Catalog& found = read.value();
  auto version = catalog_version(found);
  if (!version.ok()) co_return version.error();
  const bool is_newer = newer(version.value());

  if (command.check || !is_newer) {
    say(stdout, check_line(found.version, is_newer, command.json));
    co_return 0;
  }

  if (std::getenv("VORNALITH_SERVICE") != nullptr) {
    auto detach = [config] { return Service::detach(config, {"update"}, "update.log"); };
    auto log = co_await rt::run_blocking(std::move(detach));
    if (!log.ok()) co_return log.error();
    if (command.json) {
      std::string out;
      json::Writer w(out);
      w.begin_object();
      w.key("detached");
      w.boolean(true);
      w.key("log");
      w.string(log.value().string());
      w.end_object();
      say(stdout, out);
    } else {
      say(stdout,
          "Updating outside this desktop's own processes, since restarting it ends this shell; "
          "its output goes to " +
              log.value().string() + ". Check with `vornalith --version` and `vornalith doctor`.");
    }
    co_return 0;
  }

  auto take = [] { return lock(); };
  auto held = co_await rt::run_blocking(std::move(take));
  if (!held.ok()) co_return held.error();

  fs::path release;
  if (command.prepared) {
    auto dir = versions();
    if (!dir.ok()) co_return dir.error();
    release = dir.value() / *command.prepared;
    std::error_code ec;
    if (*command.prepared != found.version || !fs::is_directory(release, ec)) {
      say(stderr, "vornalith " + *command.prepared +
                      " is no longer the release to move to; leaving it to the next check.");
      co_return 0;
    }
  } else {
    auto prepared = co_await prepare(found);
    if (!prepared.ok()) co_return prepared.error();
    release = prepared.value();
  }
  const fs::path next = release / "vornalith";

  std::optional<Doctor> before;
  if (auto report = co_await local::doctor(config, true); report.ok()) before = report.value();

  say(stderr, "Moving the service to vornalith " + found.version + "\u2026");
  auto moved = co_await up(next, config, command.json);
  if (!moved.ok()) co_return moved.error();

  std::optional<std::string> reason;
  auto status = co_await local::status(config);
  if (!status.ok()) {
    reason = "did not start: " + status.error().joined();
  } else if (status.value().version != found.version) {
    reason = "did not start; " + status.value().version + " is running";
  } else if (auto after = co_await local::doctor(config, true); !after.ok()) {
    reason = "does not answer the doctor: " + after.error().joined();
  } else {
    reason = regression(before, after.value());
  }

  if (!reason) {
    auto settle = [release]() -> std::optional<Error> {
      if (auto e = link_to(release)) return e;
      return prune(release);
    };
    if (auto e = co_await rt::run_blocking(std::move(settle))) co_return std::move(*e);
    say(stderr, "Updated to vornalith " + found.version + ".");
    co_return 0;
  }

  say(stderr, "vornalith " + found.version + " " + *reason + "; moving back to " +
                  std::string(kVersion) + ".");
  auto self = service::current_executable();
  if (!self.ok()) co_return self.error();
  auto back = co_await up(self.value(), config, command.json);
  if (!back.ok()) co_return back.error();
  auto again = co_await local::status(config);
  if (back.value() && again.ok() && again.value().version == kVersion) {
    const fs::path here = self.value().parent_path();
    auto back_here = [here, release] {
      (void)link_to(here);
      reject(release);
      return true;
    };
    co_await rt::run_blocking(std::move(back_here));
    co_return 1;
  }
  say(stderr, "vornalith " + std::string(kVersion) + " did not come back up either; keeping " +
                  release.string() + " for the service.");
  co_return 1;
}

}  // namespace vornalith::client::update
