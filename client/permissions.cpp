#include "client/permissions.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>

#include "client/config.hpp"
#include "client/detail/text.hpp"
#include "client/service.hpp"
#include "proto/json/codec.hpp"
#include "proto/json/writer.hpp"
#include "rt/blocking.hpp"
#include "rt/timer.hpp"

namespace vornalith::client::permissions {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Needs {
  std::vector<bridge::Permission> needed;
  std::vector<bridge::Permission> missing;
  friend bool operator==(const Needs&, const Needs&) = default;
};

void say(const std::string& line) {
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::string label(bridge::Permission permission) {
  return permission == bridge::Permission::screen_recording ? "Screen Recording" : "Accessibility";
}

class FileLock {
 public:
  explicit FileLock(int fd) : fd_(fd) {}
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() { ::close(fd_); }

 private:
  int fd_;
};

}  // namespace

std::string handoff_text(bridge::Permission permission) {
  if (permission == bridge::Permission::administrator) {
    return "Approve Windows' prompt to let Vornalith control apps run as administrator.";
  }
  return "Turn on Vornalith Bridge under System Settings \u203a Privacy & Security \u203a " +
         label(permission) + ".";
}

asio::awaitable<Result<PermissionReport>> run(fs::path config, std::uint64_t wait, bool json,
                                              Check check) {
  auto versions = service::versions();
  if (!versions.ok()) co_return Error("no local data directory for the permission wizard");
  const fs::path dir = versions.value().parent_path();
  std::error_code ec;
  fs::create_directories(dir, ec);
  const fs::path path = dir / "permissions.lock";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0)
    co_return detail::os_error(errno).context("open permission wizard lock " + path.string());
  FileLock held(fd);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    co_return detail::os_error(errno).context(
        "another vornalith permission wizard is already running; finish or close it first");
  }
  auto loaded = Config::load(config);
  if (!loaded.ok()) co_return loaded.error();
  const bool control = loaded.value().control;

  // Beyond a century the deadline is as good as never; the clock cannot hold much more.
  constexpr std::uint64_t kLongest = 100ull * 365 * 24 * 3600;
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(std::min(wait, kLongest));
  std::vector<bridge::Permission> handed;
  std::optional<Needs> previous;
  for (;;) {
    auto look = [check, control] { return check(control); };
    auto found = co_await rt::run_blocking(std::move(look));
    if (!found.ok()) co_return found.error();
    Needs needs{{}, found.value()};
    if (!control) {
      std::erase(needs.missing, bridge::Permission::accessibility);
    }
    if (json && needs != previous) {
      std::string line;
      json::Writer w(line);
      w.begin_object();
      w.key("permissions");
      w.begin_object();
      w.key("missing");
      json::write(w, needs.missing);
      w.key("needed");
      json::write(w, needs.needed);
      w.end_object();
      w.end_object();
      say(line);
    }
    previous = needs;
    if (needs.missing.empty() || Clock::now() >= deadline) break;
    const bridge::Permission first = needs.missing.front();
    if (std::find(handed.begin(), handed.end(), first) == handed.end()) {
      handed.push_back(first);
      if (json) {
        std::string line;
        json::Writer w(line);
        w.begin_object();
        w.key("handoff");
        w.begin_object();
        w.key("instructions");
        w.string(handoff_text(first));
        w.key("permission");
        json::write(w, first);
        w.end_object();
        w.end_object();
        say(line);
      } else {
        say(handoff_text(first));
      }
    }
    const auto left = deadline - Clock::now();
    co_await rt::sleep_for(std::min<Clock::duration>(
        kPassInterval, std::max<Clock::duration>(left, Clock::duration::zero())));
  }
  PermissionReport report;
  report.missing = previous ? previous->missing : std::vector<bridge::Permission>{};
  report.ok = report.missing.empty();
  co_return report;
}

}  // namespace vornalith::client::permissions
