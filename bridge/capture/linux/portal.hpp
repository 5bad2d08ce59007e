// The desktop portal's screen-share session: one ScreenCast (or RemoteDesktop) session of the
// user's desktop, opened over the session bus, that shares one monitor and, when the compositor
// offers no virtual input devices, lets the bridge drive its keyboard and pointer.
//
// `serve` is the session task. It runs on a portal thread of its own (started by the session
// keeping in wayland.cpp): it opens the session, which may show the desktop's permission dialog or
// restore an earlier choice silently from the stored restore token, answers once with the
// `Portal` handle or the error, and then serves commands (a PipeWire remote, one input event)
// until the desktop closes the session or the last handle is released.
//
// Everything D-Bus happens on the portal thread; other threads reach the task only through the
// handle's command queue. The `closed` flag is the only state they read.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/error.hpp"
#include "bridge/input/channel.hpp"
#include "bridge/input/injector.hpp"
#include "proto/bridge/records.hpp"

namespace vornalith::capture::linux::wayland {

// The session task's command queue.
inline constexpr std::size_t kCommandCapacity = 32;

inline constexpr char kNotShared[] = "the screen is not shared; view it to share it";

// An owned file descriptor, closed when its owner goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~Fd();
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Asks the session for a PipeWire remote of its own; answered with its descriptor or the error.
struct RemoteCommand {
  bridge::ThreadSender<Result<Fd>> reply;
};
// One input event; answered on the injection's own reply.
struct InputCommand {
  bridge::input::Injection injection;
};
using Command = std::variant<RemoteCommand, InputCommand>;

namespace detail {
struct Wakeup;
}

// The one sender of a session task's command queue. Releasing it ends the session.
class Commands {
 public:
  Commands(bridge::ThreadSender<Command> sender, std::shared_ptr<detail::Wakeup> wakeup);
  Commands(Commands&&) noexcept = default;
  Commands& operator=(Commands&&) noexcept = delete;
  ~Commands();
  // Waits while the queue is full; false when the task has gone.
  [[nodiscard]] bool send(Command command);

 private:
  std::optional<bridge::ThreadSender<Command>> sender_;
  std::shared_ptr<detail::Wakeup> wakeup_;
};

// The handle of a live session, shared by reference counting. When the last reference goes the
// command queue closes and the task ends the session.
struct Portal {
  // How input reaches the shared screen: through the portal (a RemoteDesktop session), or through
  // virtual devices (a ScreenCast-only session) on the named output.
  enum class Input { kPortal, kDevices };
  Input input = Input::kPortal;
  // The first stream's `mapping_id`: the Wayland output the stream shows (ScreenCast-only).
  std::optional<std::string> output;
  Commands commands;
  // Set by the task, once, when the session has ended.
  std::shared_ptr<std::atomic<bool>> closed;
  // id: the stream's PipeWire node; width, height: logical size; pixel size: the stream's.
  bridge::Screen screen;
  std::uint32_t node = 0;
  // The portal's Start answer carried a restore token.
  bool restorable = false;

  bool is_closed() const { return closed->load(std::memory_order_acquire); }
};

// Whether the compositor offers a virtual keyboard and pointer, which makes the session
// ScreenCast-only. The real probe connects to the compositor; tests may choose.
using InputProbe = std::function<bool()>;
bool probe_virtual_input();

// The session task: opens the session and sends exactly one answer on `reply`, then serves until
// the session ends. Blocks its thread; meant to be the body of the portal thread.
void serve(bridge::ThreadSender<Result<std::shared_ptr<Portal>>> reply, const InputProbe& probe);

// Writes `content` as the complete content of `name` in the folder of the portal's files (see
// wayland.hpp), through a temporary file renamed over the old one, creating missing folders.
// Failures are ignored: a lost token only costs a dialog next time.
void store_file(const std::string& name, const std::string& content);

}  // namespace vornalith::capture::linux::wayland
