#include "bridge/capture/linux/wayland.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "bridge/capture/linux/remote_desktop.hpp"
#include "bridge/capture/linux/virtual_input.hpp"
#include "proto/json/codec.hpp"

namespace vornalith::capture::linux::wayland {

namespace {

using Clock = std::chrono::steady_clock;

struct Slot {
  std::mutex mutex;
  std::shared_ptr<Portal> portal;
  Clock::time_point last_use;
};
Slot& slot() {
  static Slot s;
  return s;
}
// Held by the one caller that is starting a session, through the whole start (the dialog too).
std::mutex& starting() {
  static std::mutex m;
  return m;
}
struct Remembered {
  std::mutex mutex;
  std::optional<bridge::Screen> screen;
};
Remembered& remembered() {
  static Remembered r;
  return r;
}
struct Probe {
  std::mutex mutex;
  InputProbe probe;
};
Probe& probe() {
  static Probe p;
  return p;
}

std::shared_ptr<Portal> lookup(bool mark) {
  Slot& s = slot();
  std::lock_guard lock(s.mutex);
  if (!s.portal || s.portal->is_closed()) return nullptr;
  if (mark) s.last_use = Clock::now();
  return s.portal;
}

// Closes a restorable session that nobody but the slot has used for a minute.
void close_when_idle(const std::weak_ptr<Portal>& watched) {
  for (;;) {
    std::this_thread::sleep_for(kIdleCheck);
    std::shared_ptr<Portal> dropped;
    {
      Slot& s = slot();
      std::lock_guard lock(s.mutex);
      const bool same = s.portal && !watched.owner_before(s.portal) &&
                        !s.portal.owner_before(watched);
      if (!same || s.portal->is_closed()) return;
      if (s.portal.use_count() == 1 && Clock::now() - s.last_use >= kIdleClose)
        dropped = std::move(s.portal);
    }
    // The last reference goes here, outside the lock; the task then ends the session.
    if (dropped) return;
  }
}

std::optional<bridge::Screen> read_screen_file() {
  std::ifstream in(token_path().parent_path() / kScreenFile, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  auto parsed = json::from_text<bridge::Screen>(content.str());
  if (!parsed) return std::nullopt;
  return parsed.value();
}

}  // namespace

std::filesystem::path token_path() {
  std::filesystem::path base;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home && home[0] != '\0') {
    base = std::filesystem::path(home) / ".config";
  } else {
    base = ".";
  }
  return base / "vornalith" / kTokenFile;
}

bool restorable() {
  struct stat st;
  return ::stat(token_path().c_str(), &st) == 0;
}

void store_file(const std::string& name, const std::string& content) {
  const std::filesystem::path folder = token_path().parent_path();
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  // A reader sees the old content or the new, never a part: write aside, then rename over.
  std::string temporary = (folder / ("." + name + ".XXXXXX")).string();
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) return;
  // mkstemp makes the file 0600; the files are as private as the folder makes them.
  bool written = true;
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      written = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) written = false;
  if (!written || ::rename(temporary.c_str(), (folder / name).c_str()) != 0)
    ::unlink(temporary.c_str());
}

Result<std::shared_ptr<Portal>> portal(bool start) {
  if (auto found = lookup(start)) return found;
  if (!start) return Error(kNotShared);

  std::lock_guard start_lock(starting());
  if (auto found = lookup(true)) return found;

  InputProbe chosen;
  {
    std::lock_guard lock(probe().mutex);
    chosen = probe().probe;
  }
  if (!chosen) chosen = probe_virtual_input;
  auto [tx, rx] = bridge::thread_channel<Result<std::shared_ptr<Portal>>>(1);
  auto spawned = spawn_detached([tx = std::move(tx), chosen]() mutable {
    serve(std::move(tx), chosen);
  });
  if (spawned) return *spawned;
  auto answer = rx.recv();
  if (!answer) return Error("the portal thread ended", {"the answer channel closed"});
  if (!answer->ok()) return answer->error();
  std::shared_ptr<Portal> fresh = std::move(*answer).value();

  std::shared_ptr<Portal> previous;
  {
    Slot& s = slot();
    std::lock_guard lock(s.mutex);
    previous = std::exchange(s.portal, fresh);
    s.last_use = Clock::now();
  }
  previous.reset();
  if (fresh->restorable) {
    if (auto error =
            spawn_detached([weak = std::weak_ptr<Portal>(fresh)] { close_when_idle(weak); })) {
      return *error;
    }
  }
  return fresh;
}

void touch() {
  Slot& s = slot();
  std::lock_guard lock(s.mutex);
  if (s.portal) s.last_use = Clock::now();
}

void drop_session() {
  std::shared_ptr<Portal> dropped;
  Slot& s = slot();
  std::lock_guard lock(s.mutex);
  dropped = std::move(s.portal);
}

Result<std::pair<Fd, std::shared_ptr<Portal>>> remote(bool start) {
  auto session = portal(start);
  if (!session) return session.error();
  auto [tx, rx] = bridge::thread_channel<Result<Fd>>(1);
  if (!session.value()->commands.send(RemoteCommand{std::move(tx)}))
    return Error("the portal session ended");
  auto answer = rx.recv();
  if (!answer) return Error("the portal session ended", {"the reply channel closed"});
  if (!answer->ok()) return answer->error();
  return std::make_pair(std::move(*answer).value(), std::move(session).value());
}

bridge::Screen geometry(const Portal& portal) {
  bridge::Screen out = portal.screen;
  {
    Remembered& r = remembered();
    std::lock_guard lock(r.mutex);
    if (r.screen) out = *r.screen;
  }
  if (portal.input == Portal::Input::kDevices && portal.output) {
    if (auto logical = bridge::virtual_input::logical_size(*portal.output)) {
      out.width = logical->first;
      out.height = logical->second;
    }
  }
  return out;
}

void remember(const bridge::Screen& screen) {
  {
    Remembered& r = remembered();
    std::lock_guard lock(r.mutex);
    r.screen = screen;
  }
  store_file(kScreenFile, json::to_string(screen));
}

void follow_stream_size(std::uint32_t pixel_width, std::uint32_t pixel_height) {
  std::optional<bridge::Screen> known;
  {
    Remembered& r = remembered();
    std::lock_guard lock(r.mutex);
    known = r.screen;
  }
  if (!known) return;
  bridge::Screen next = *known;
  next.width = static_cast<std::uint32_t>(std::uint64_t{known->width} * pixel_width /
                                          std::max<std::uint32_t>(known->pixel_width, 1));
  next.height = static_cast<std::uint32_t>(std::uint64_t{known->height} * pixel_height /
                                           std::max<std::uint32_t>(known->pixel_height, 1));
  next.pixel_width = pixel_width;
  next.pixel_height = pixel_height;
  remember(next);
}

void forget() {
  Remembered& r = remembered();
  std::lock_guard lock(r.mutex);
  r.screen.reset();
}

Result<bridge::Screen> screen() {
  std::optional<bridge::Screen> known;
  {
    Remembered& r = remembered();
    std::lock_guard lock(r.mutex);
    known = r.screen ? r.screen : read_screen_file();
  }
  if (auto live = lookup(false)) return geometry(*live);
  if (known) return *known;
  return Error(kNotShared);
}

Result<bridge::Screen> share() {
  auto session = portal(true);
  if (!session) return session.error();
  return geometry(*session.value());
}

Result<bridge::input::WaylandQueue> input() {
  bridge::remote_desktop::Sessions sessions;
  sessions.live = []() -> Result<bridge::remote_desktop::LiveSession> {
    auto session = portal(false);
    if (!session) return session.error();
    std::shared_ptr<Portal> p = std::move(session).value();
    bridge::remote_desktop::LiveSession live;
    live.through_portal = p->input == Portal::Input::kPortal;
    live.output = p->output;
    live.width = p->screen.width;
    live.height = p->screen.height;
    live.to_task = [p](bridge::input::Injection injection) {
      return p->commands.send(InputCommand{std::move(injection)});
    };
    live.session = std::move(p);
    return live;
  };
  sessions.touch = touch;
  return bridge::remote_desktop::wayland_input(std::move(sessions));
}

void set_input_probe(InputProbe chosen) {
  std::lock_guard lock(probe().mutex);
  probe().probe = std::move(chosen);
}

}  // namespace vornalith::capture::linux::wayland
