#include "bridge/server/computer_use.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/sha.h>

#include "bridge/clipboard/watcher.hpp"
#include "proto/bridge/frame.hpp"
#include "proto/json/codec.hpp"

// The script document built into the program (generated from accessibility.py).
extern const char* const vornalith_native_scripts;

namespace vornalith::bridge::computer_use {
namespace {

constexpr char kSection[] = "linuxAccessibility";
constexpr char kNeedsPython[] =
    "reading applications' elements needs python3 with python3-gi, gir1.2-atspi-2.0 and "
    "at-spi2-core";
constexpr char kScriptFailed[] =
    "the accessibility script failed; it needs python3-gi, gir1.2-atspi-2.0 and at-spi2-core: ";
// The service reads an event nested at most kMaxNesting deep; the event object itself takes one
// level.
constexpr int kReplyDepthLimit = json::TextSource::kMaxNesting - 1;

std::string trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(first, last - first + 1));
}

int depth(const json::Value& v) {
  int deepest = 0;
  switch (v.kind()) {
    case json::Value::Kind::array:
      for (const auto& x : v.array())
        deepest = std::max(deepest, depth(x));
      return deepest + 1;
    case json::Value::Kind::object:
      for (const auto& [k, x] : v.object())
        deepest = std::max(deepest, depth(x));
      return deepest + 1;
    default:
      return 0;
  }
}

// The folder the script lives in: the user's runtime folder, else one made for this process.
vornalith::Result<std::filesystem::path> script_folder() {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime) {
    struct stat st {};
    if (::stat(runtime, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()) {
      return std::filesystem::path(runtime);
    }
  }
  static std::mutex mutex;
  static std::optional<std::filesystem::path> made;
  std::lock_guard lock(mutex);
  if (!made) {
    std::string templ = (std::filesystem::temp_directory_path() / "vornalith-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) {
      return Error(std::strerror(errno))
          .context("make a private folder in " + std::filesystem::temp_directory_path().string());
    }
    made = templ;
  }
  return *made;
}

bool holds(const std::filesystem::path& path, std::string_view script) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
            (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 &&
            static_cast<std::size_t>(st.st_size) == script.size();
  std::string content;
  if (ok) {
    content.resize(script.size());
    std::size_t got = 0;
    while (got < content.size()) {
      ssize_t n = ::read(fd, content.data() + got, content.size() - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    ok = got == content.size() && content == script;
  }
  ::close(fd);
  return ok;
}

struct Run {
  std::string out;
  std::string err;
  bool timed_out = false;
};

// Runs `python path` with `input` on its standard input; collects both outputs.
vornalith::Result<Run> run(const std::string& python, const std::filesystem::path& path,
                           const std::string& input, std::chrono::milliseconds limit) {
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return Error(std::strerror(errno)).context(kNeedsPython);
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    return Error(std::strerror(errno)).context(kNeedsPython);
  }
  // Its own process group, so that a run past the limit goes with whatever it started. It also
  // dies with the bridge: a service that goes away mid-run leaves no script behind.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return Error(std::strerror(errno)).context(kNeedsPython);
  if (pid == 0) {
    ::setpgid(0, 0);
    // The signal comes when the forking thread ends; this one waits for the child.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    const char* argv[] = {python.c_str(), path.c_str(), nullptr};
    ::execvp(python.c_str(), const_cast<char* const*>(argv));
    const char* text = std::strerror(errno);
    (void)!::write(2, "\x01", 1);  // marks a failed start for the parent
    (void)!::write(2, text, std::strlen(text));
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);

  Run result;
  std::size_t written = 0;
  int to_child = in[1];
  if (input.empty()) {
    ::close(to_child);
    to_child = -1;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::array<int, 2> from = {out[0], err[0]};
  std::array<std::string*, 2> into = {&result.out, &result.err};
  while (from[0] >= 0 || from[1] >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      break;
    }
    pollfd fds[3];
    int n = 0;
    for (int fd : from)
      fds[n++] = pollfd{fd, POLLIN, 0};
    fds[n++] = pollfd{to_child, POLLOUT, 0};
    if (::poll(fds, n, static_cast<int>(std::min<long long>(left.count(), 1000))) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (from[i] < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buf[65536];
      ssize_t got = ::read(from[i], buf, sizeof buf);
      if (got > 0) {
        into[i]->append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        ::close(from[i]);
        from[i] = -1;
      }
    }
    if (to_child >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
      ssize_t put = ::write(to_child, input.data() + written, input.size() - written);
      if (put > 0) written += static_cast<std::size_t>(put);
      if ((put < 0 && errno != EINTR && errno != EAGAIN) || written == input.size()) {
        ::close(to_child);
        to_child = -1;
      }
    }
  }
  if (to_child >= 0) ::close(to_child);
  for (int fd : from) {
    if (fd >= 0) ::close(fd);
  }
  if (result.timed_out) ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!result.err.empty() && result.err[0] == '\x01' && WIFEXITED(status) &&
      WEXITSTATUS(status) == 127) {
    return Error(result.err.substr(1)).context(kNeedsPython);
  }
  return result;
}

}  // namespace

std::optional<std::string_view> raw(std::string_view document, std::string_view section) {
  const std::string marker = "export const " + std::string(section) + " = String.raw`";
  const auto start = document.find(marker);
  if (start == std::string_view::npos) return std::nullopt;
  const auto body = start + marker.size();
  const auto end = document.find('`', body);
  if (end == std::string_view::npos) return std::nullopt;
  return document.substr(body, end - body);
}

std::string_view native(std::string_view section) {
  auto text = raw(vornalith_native_scripts, section);
  if (!text) {
    std::fprintf(stderr, "the built-in script document lacks a closed section %.*s\n",
                 static_cast<int>(section.size()), section.data());
    std::abort();
  }
  return *text;
}

std::filesystem::path script_path(const std::filesystem::path& folder, std::string_view script) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(script.data()), script.size(), digest);
  char hex[13];
  for (int i = 0; i < 6; ++i)
    std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  return folder / ("computer-use-" + std::string(hex, 12) + ".py");
}

std::optional<Error> install_script(const std::filesystem::path& path, std::string_view script) {
  if (holds(path, script)) return std::nullopt;
  static std::atomic<unsigned> counter = 0;
  const std::filesystem::path staging =
      path.string() + "." + std::to_string(::getpid()) + "." + std::to_string(counter++);
  const int fd =
      ::open(staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Error(std::strerror(errno)).context("create " + staging.string());
  std::size_t done = 0;
  while (done < script.size()) {
    ssize_t n = ::write(fd, script.data() + done, script.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int e = errno;
      ::close(fd);
      ::unlink(staging.c_str());
      return Error(std::strerror(e)).context("write " + staging.string());
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (::rename(staging.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(staging.c_str());
    return Error(std::strerror(e)).context("replace " + path.string());
  }
  return std::nullopt;
}

vornalith::Result<json::Value> ask_with(const json::Value& request, std::string_view script,
                                        const std::string& python,
                                        std::chrono::milliseconds limit) {
  auto folder = script_folder();
  if (!folder) return folder.error().context("write the computer-use script");
  const auto path = script_path(folder.value(), script);
  if (auto error = install_script(path, script)) {
    return error->context("write the computer-use script");
  }
  auto ran = run(python, path, request.to_string(), limit);
  if (!ran) return ran.error();
  if (ran.value().timed_out) {
    return Error("the accessibility script did not answer within " +
                 std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) +
                 " s and was stopped");
  }
  auto parsed = json::parse(ran.value().out);
  if (!parsed) {
    return Error(parsed.error().text()).context(kScriptFailed + trim(ran.value().err));
  }
  json::Value answer = std::move(parsed.value());
  if (answer.kind() != json::Value::Kind::object) {
    return Error("the computer-use helper answered something else");
  }
  auto& members = answer.object();
  members.erase("id");
  auto ok = members.extract("ok");
  if (!ok.empty() && ok.mapped().kind() == json::Value::Kind::boolean && ok.mapped().boolean()) {
    return answer;
  }
  if (const auto* error = answer.find("error");
      error != nullptr && error->kind() == json::Value::Kind::string) {
    return Error(error->string());
  }
  return Error("the computer-use helper failed");
}

vornalith::Result<json::Value> ask(const json::Value& request) {
  return ask_with(request, native(kSection), "python3", kScriptLimit);
}

Error text() {
  return Error(kTextUnsupported);
}

event::ComputerUse reply_event(std::uint64_t id, vornalith::Result<json::Value> got) {
  event::ComputerUse reply{id, std::nullopt, std::nullopt};
  if (!got) {
    reply.error = got.error().joined();
  } else if (depth(got.value()) > kReplyDepthLimit) {
    // The service's reader would refuse the whole event as a corrupt stream.
    reply.error = "the accessibility script's answer is nested deeper than " +
                  std::to_string(kReplyDepthLimit) + " levels";
  } else {
    reply.reply = std::move(got.value());
    if (json::to_string(Event(reply)).size() > kPartLimit) {
      reply.reply.reset();
      reply.error = "the accessibility script's answer exceeds the 32 MiB limit of a message";
    }
  }
  return reply;
}

void answer(EventSender events, std::uint64_t id, const json::Value& request,
            const std::shared_ptr<clipboard::Watcher>& paste_watcher) {
  std::unique_lock<std::mutex> poll;
  // The script swaps the clipboard and puts it back: the watcher must see neither.
  if (paste_watcher) poll = std::unique_lock(paste_watcher->poll);
  auto got = ask(request);
  if (poll.owns_lock()) poll.unlock();
  (void)events.send(Outgoing{reply_event(id, std::move(got)), {}});
}

}  // namespace vornalith::bridge::computer_use
