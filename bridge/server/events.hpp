// The bridge's one path to the desktop service: every thread that reports something queues an
// event, with its binary payload, on the event queue; the writer thread alone drains it onto the
// protocol output (writer.hpp), so frames never interleave and keep the order they were queued in.
#pragma once

#include <cstddef>

#include "bridge/input/channel.hpp"
#include "proto/bridge/event.hpp"
#include "proto/bridge/io.hpp"

namespace vornalith::bridge {

// How many events may wait for the writer. Senders that must not be lost block for room; media
// packets are offered without waiting and dropped when it is full.
inline constexpr std::size_t kEventQueueCapacity = 64;

// One event and the bytes of its frame's payload (empty for all but "packet" and "screenshot").
struct Outgoing {
  Event event;
  Bytes payload;
};

using EventSender = ThreadSender<Outgoing>;
using EventReceiver = ThreadReceiver<Outgoing>;

inline std::pair<EventSender, EventReceiver> event_queue() {
  return thread_channel<Outgoing>(kEventQueueCapacity);
}

}  // namespace vornalith::bridge
