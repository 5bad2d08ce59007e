#include <chrono>
#include <cstdio>
#include <string>
#include <type_traits>

#include "client/bridge/inner.hpp"
#include "proto/bridge/frame.hpp"

namespace vornalith::bridge {

namespace {

std::string_view label(Permission permission) {
  switch (permission) {
    case Permission::screen_recording:
      return "Screen Recording";
    case Permission::accessibility:
      return "Accessibility";
    case Permission::administrator:
      return "Apps run as administrator";
  }
  return "";
}

// Stores a new state, waking the watchers only when it differs from the current one.
void publish(Bridge::Inner& inner, State state) {
  std::lock_guard lock(inner.state_mutex);
  auto current = inner.state.borrow();
  if (current && *current == state) return;
  inner.state.send(std::move(state));
}

// The first "ready" of a run: what the service believes held is released first, then the run's
// mailbox becomes reachable.
void install(Bridge::Inner& inner, std::shared_ptr<Mailbox> mailbox) {
  std::uint64_t release_id = inner.ids.fetch_add(1);
  std::uint64_t owner = inner.ids.fetch_add(1);
  std::optional<request::Input> release;
  {
    std::lock_guard lock(inner.held_mutex);
    release = inner.pressed.take(release_id, owner);
  }
  if (release) mailbox->send(std::move(*release));
  std::lock_guard lock(inner.slot_mutex);
  inner.mailbox = std::move(mailbox);
}

// The monotonic instant of a wall-clock capture time in microseconds: now minus the packet's age,
// now itself when the age would be negative or the time is unknown.
std::chrono::steady_clock::time_point captured(std::uint64_t captured_at) {
  auto now = std::chrono::steady_clock::now();
  if (captured_at == 0) return now;
  auto wall = std::chrono::duration_cast<std::chrono::microseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  if (wall < 0 || static_cast<std::uint64_t>(wall) <= captured_at) return now;
  return now - std::chrono::microseconds(static_cast<std::uint64_t>(wall) - captured_at);
}

class Handler {
 public:
  Handler(Bridge::Inner& inner, Bytes& payload) : inner_(inner), payload_(payload) {}

  void operator()(event::Display& e) {
    std::lock_guard lock(inner_.state_mutex);
    auto current = inner_.state.borrow();
    if (!current || current->screen == e.screen) return;
    current->screen = e.screen;
    inner_.state.send(std::move(current));
  }
  void operator()(event::Ready& e) {
    if (!inner_.options.control) std::erase(e.missing, Permission::accessibility);
    for (auto permission : e.missing) {
      std::string line = "vornalith-bridge lacks " + std::string(label(permission)) +
                         " permission; run `vornalith permissions`\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
    }
    publish(inner_, State{std::move(e.encoders), std::move(e.missing), e.screen});
    inner_.ready.store(true);
    inner_.readies.send(inner_.readies.borrow() + 1);
    // A service start that waits learns that the first child is ready.
    std::optional<rt::OneshotSender<std::optional<Error>>> waiter;
    {
      std::lock_guard lock(inner_.start_mutex);
      waiter.swap(inner_.start_waiter);
    }
    if (waiter) (void)std::move(*waiter).send(std::optional<Error>());
  }
  void operator()(event::Completed& e) {
    {
      std::lock_guard lock(inner_.held_mutex);
      inner_.pressed.completed(e.id, e.error, e.failed);
    }
    inner_.operations.deliver(e.id, std::move(e.error));
  }
  void operator()(event::Started& e) { stream_started(inner_, e.stream); }
  void operator()(event::Ended& e) {
    stream_ended(inner_, e.stream, Ended{std::move(e.error), e.capture});
  }
  void operator()(event::Packet& e) {
    stream_packet(inner_, e.stream,
                  MediaPacket{std::move(payload_), captured(e.captured_at), e.pts, e.keyframe});
  }
  void operator()(event::Cursor& e) {
    stream_packet(inner_, e.stream, CursorPacket{std::move(e.cursor)});
  }
  void operator()(event::Clipboard& e) {
    {
      std::lock_guard lock(inner_.clipboard_mutex);
      inner_.last_clipboard = std::move(e.content);
    }
    inner_.clipboard_changes.send(inner_.clipboard_changes.borrow() + 1);
  }
  void operator()(event::ClipboardRead& e) {
    ClipboardReply reply;
    if (e.error) {
      reply.error = std::move(e.error);
    } else {
      reply.content = std::move(e.content);
    }
    inner_.clipboards.deliver(e.id, std::move(reply));
  }
  void operator()(event::Screenshot& e) {
    CaptureReply reply;
    if (e.error) {
      reply.error = std::move(e.error);
    } else if (!e.capture) {
      reply.error = "capture metadata missing";
    } else {
      reply.shot = Screenshot{std::move(*e.capture), std::move(payload_), std::move(e.text)};
    }
    inner_.captures.deliver(e.id, std::move(reply));
  }
  void operator()(event::InputChecked& e) { inner_.checks.deliver(e.id, std::move(e.check)); }
  void operator()(event::ComputerUse& e) {
    ValueReply reply;
    if (e.reply) {
      reply.value = std::move(*e.reply);
    } else {
      reply.error = e.error ? std::move(*e.error) : std::string("no reply");
    }
    inner_.values.deliver(e.id, std::move(reply));
  }
  void operator()(event::Released& e) {
    std::lock_guard lock(inner_.held_mutex);
    // A fresh owner is only needed when the bridge names nobody; taking one anyway costs an id.
    inner_.pressed.released(e.owner, e.remaining, e.owner ? 0 : inner_.ids.fetch_add(1));
  }

 private:
  Bridge::Inner& inner_;
  Bytes& payload_;
};

}  // namespace

std::optional<Error> read_events(Bridge::Inner& inner, Source& output,
                                 std::shared_ptr<Mailbox> mailbox) {
  for (;;) {
    auto frame = read<Event>(output);
    if (!frame) return Error(frame.error().text());
    if (!*frame) return std::nullopt;
    Frame<Event>& f = **frame;
    if (mailbox && std::holds_alternative<event::Ready>(f.message)) {
      install(inner, std::move(mailbox));
      mailbox.reset();
    }
    Handler handler(inner, f.payload);
    std::visit(handler, f.message);
  }
}

}  // namespace vornalith::bridge
