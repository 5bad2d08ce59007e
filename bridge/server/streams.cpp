#include "bridge/server/streams.hpp"

#include <cstdio>
#include <string>

#include "client-log/diagnostics.hpp"

namespace vornalith::bridge {

std::pair<ThreadReceiver<Command>, std::weak_ptr<const bool>> Controls::insert(std::uint64_t stream,
                                                                               Wake wake) {
  auto [tx, rx] = thread_channel<Command>(kCommandCapacity);
  Control control{std::move(tx), std::move(wake)};
  std::weak_ptr<const bool> alive = control.alive;
  std::lock_guard lock(mutex_);
  entries_.insert_or_assign(stream, std::move(control));
  return {std::move(rx), std::move(alive)};
}

bool Controls::remove(std::uint64_t stream) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(stream);
  if (it == entries_.end()) return false;
  // The stream's loop may be asleep on its mailbox: it is woken once its queue is closed, so that
  // it finds it closed.
  Wake wake = std::move(it->second.wake);
  entries_.erase(it);
  if (wake) wake();
  return true;
}

std::size_t Controls::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

bool Controls::contains(std::uint64_t stream) const {
  std::lock_guard lock(mutex_);
  return entries_.contains(stream);
}

void Controls::offer(std::uint64_t stream, Command command) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(stream);
  if (it == entries_.end()) return;
  (void)it->second.commands.try_send(std::move(command));
  if (it->second.wake) it->second.wake();
}

void Controls::set_congested(std::uint64_t stream, bool congested) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(stream);
  if (it == entries_.end()) return;
  it->second.congested = congested;
  if (it->second.wake) it->second.wake();
}

void Controls::set_refresh(std::uint64_t stream) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(stream);
  if (it == entries_.end()) return;
  it->second.refresh = true;
  if (it->second.wake) it->second.wake();
}

bool Controls::congested(std::uint64_t stream) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(stream);
  return it != entries_.end() && it->second.congested;
}

bool Controls::take_refresh(std::uint64_t stream) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(stream);
  if (it == entries_.end()) return false;
  return std::exchange(it->second.refresh, false);
}

std::uint64_t captured_at(std::chrono::steady_clock::time_point captured,
                          std::chrono::steady_clock::time_point now_steady,
                          std::chrono::system_clock::time_point now_wall) {
  using std::chrono::microseconds;
  const auto wall = std::chrono::duration_cast<microseconds>(now_wall.time_since_epoch()).count();
  const auto age = std::chrono::duration_cast<microseconds>(now_steady - captured).count();
  if (wall < 0 || age > wall) return 0;
  // A capture instant in the future (a clock quirk) counts as taken now.
  return static_cast<std::uint64_t>(wall - (age > 0 ? age : 0));
}

PacketSend Packets::send(Bytes payload, std::uint64_t pts,
                         std::chrono::steady_clock::time_point captured, bool keyframe) {
  event::Packet packet{
      stream_, pts,
      captured_at(captured, std::chrono::steady_clock::now(), std::chrono::system_clock::now()),
      keyframe};
  switch (events_.try_send(Outgoing{packet, std::move(payload)})) {
    case TrySend::kSent:
      return PacketSend::kSent;
    case TrySend::kFull:
      return PacketSend::kFull;
    case TrySend::kClosed:
      break;
  }
  return PacketSend::kClosed;
}

void Packets::end(const Error& error, bool capture) {
  diagnostics::failure("capture", "Capture failed.", error);
  const std::string text = error.joined();
  std::fprintf(stderr, "capture: %s\n", text.c_str());
  controls_->remove(stream_);
  (void)events_.send(Outgoing{event::Ended{stream_, text, capture}, {}});
}

std::pair<Packets, ThreadReceiver<Command>> make_stream(const std::shared_ptr<Controls>& controls,
                                                        const EventSender& events,
                                                        std::uint64_t stream, Wake wake) {
  auto [commands, alive] = controls->insert(stream, std::move(wake));
  return {Packets(events, controls, stream, std::move(alive)), std::move(commands)};
}

}  // namespace vornalith::bridge
