#include "client/service.hpp"
#include "base/atomic_file.hpp"
#include "client/detail/text.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "client-log/detail/utf8.hpp"
#include "client/config.hpp"
#include "proto/json/error.hpp"

extern char** environ;

namespace vornalith::client {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kServiceVariable = "VORNALITH_SERVICE";

std::vector<char*> pointers(std::vector<std::string>& words) {
  std::vector<char*> out;
  for (auto& w : words)
    out.push_back(w.data());
  out.push_back(nullptr);
  return out;
}

int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

namespace service {

std::optional<fs::path> unit_path() {
  auto dir = config::config_dir();
  if (!dir) return std::nullopt;
  return *dir / "systemd" / "user" / kUnitName;
}

Result<std::string> quote(std::string_view word) {
  if (word.find_first_of("\n\r") != std::string_view::npos) {
    return Error(json::quoted(word) + " cannot appear in a systemd unit");
  }
  std::string out = "\"";
  for (char c : word) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      // systemd expands specifiers after "%" and variables after "$" in ExecStart=; doubling
      // them keeps the path literal.
      case '%':
        out += "%%";
        break;
      case '$':
        out += "$$";
        break;
      default:
        out += c;
    }
  }
  out += '"';
  return out;
}

std::optional<Error> run(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv{"systemctl"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  auto args = pointers(argv);

  int err_pipe[2];
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return detail::os_error(errno).context("run systemctl");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  pid_t pid = 0;
  int spawned = ::posix_spawnp(&pid, "systemctl", &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(err_pipe[1]);
  if (spawned != 0) {
    ::close(err_pipe[0]);
    return detail::os_error(spawned).context("run systemctl");
  }
  std::string captured;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(err_pipe[0], chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    captured.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(err_pipe[0]);
  int status = wait_for(pid);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
  std::string joined;
  for (const auto& a : arguments) {
    if (!joined.empty()) joined += ' ';
    joined += a;
  }
  return Error("systemctl " + joined +
               " failed: " + detail::trim(client_log::detail::valid_utf8(captured)));
}

Result<fs::path> versions() {
  fs::path data;
  if (const char* xdg = std::getenv("XDG_DATA_HOME");
      xdg != nullptr && fs::path(xdg).is_absolute()) {
    data = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    data = fs::path(home) / ".local" / "share";
  } else {
    return Error("no local data directory");
  }
  return data / "vornalith" / "versions";
}

Result<fs::path> current_executable() {
  std::error_code ec;
  fs::path path = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return detail::os_error(ec.value());
  return path;
}

}  // namespace service

Result<std::string> Service::unit_text() const {
  auto exe = service::quote(client_log::detail::valid_utf8(executable.native()));
  if (!exe.ok()) return exe.error();
  std::string command = exe.value();
  for (const auto& a : arguments) {
    auto word = service::quote(a);
    if (!word.ok()) return word.error();
    command += ' ';
    command += word.value();
  }
  return "[Unit]\n"
         "Description=vornalith\n"
         "After=graphical-session.target\n"
         "PartOf=graphical-session.target\n"
         "\n"
         "[Service]\n"
         "ExecStart=" +
         command +
         "\n"
         "Restart=always\n"
         "RestartSec=3\n"
         "\n"
         "[Install]\n"
         "WantedBy=graphical-session.target\n";
}

Result<bool> Service::install() const {
  auto text = unit_text();
  if (!text.ok()) return text.error();
  auto path = service::unit_path();
  if (!path) return Error("no config directory");

  int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    std::string existing;
    char chunk[4096];
    bool failed = false;
    for (;;) {
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) failed = true;
      if (n <= 0) break;
      existing.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!failed && existing == text.value()) return false;
  }

  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  if (ec) return detail::os_error(ec.value());
  // Through a temporary file and a rename, so that systemd never reads a half-written unit and a
  // failed write leaves the earlier unit in place.
  auto written = base::write_file_atomically(*path, text.value(), {.mode = 0644});
  if (!written.ok()) return written.error().context("write " + path->string());
  return true;
}

std::optional<Error> Service::start(bool restart) const {
  (void)this;
  if (auto e = service::run({"--user", "daemon-reload"})) return e;
  if (auto e = service::run({"--user", "enable", std::string(kUnitName)})) return e;
  return service::run({"--user", restart ? "restart" : "start", std::string(kUnitName)});
}

Result<fs::path> Service::detach(const fs::path& config, const std::vector<std::string>& arguments,
                                 std::string_view log_name) {
  auto releases = service::versions();
  if (!releases.ok()) return releases.error();
  fs::path log = releases.value().parent_path() / log_name;
  std::error_code ec;
  fs::create_directories(log.parent_path(), ec);
  if (ec) return detail::os_error(ec.value());
  auto exe = service::current_executable();
  if (!exe.ok()) return exe.error();

  std::vector<std::string> argv{"systemd-run",        "--user",
                                "--collect",          "--quiet",
                                "--property",         "StandardOutput=append:" + log.string(),
                                "--property",         "StandardError=append:" + log.string(),
                                exe.value().string(), "--config",
                                config.string()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  auto args = pointers(argv);

  // The transient unit must not look like a process of the service it is about to restart.
  std::vector<std::string> env_words;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (entry.starts_with(kServiceVariable) && entry.size() > kServiceVariable.size() &&
        entry[kServiceVariable.size()] == '=') {
      continue;
    }
    env_words.emplace_back(entry);
  }
  auto env = pointers(env_words);

  pid_t pid = 0;
  int spawned = ::posix_spawnp(&pid, "systemd-run", nullptr, nullptr, args.data(), env.data());
  if (spawned != 0) return detail::os_error(spawned);
  int status = wait_for(pid);
  if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    return Error("systemd-run failed with " + detail::describe_status(status));
  }
  return log;
}

}  // namespace vornalith::client
