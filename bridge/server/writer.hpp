// The writer thread: the only code that writes to the protocol output. It takes events from the
// event queue in order and writes each as one frame, flushed at once; after it has written the
// final "released" event (owner null) it gives the release signal that shutdown waits for. On a
// write error it stops without a word, dropping the queue's receiving end, so that every later
// send fails (blocking ones end the request loop; packets are just lost).
#pragma once

#include <memory>

#include "bridge/input/channel.hpp"
#include "bridge/server/events.hpp"
#include "proto/bridge/io.hpp"

namespace vornalith::bridge {

// Runs on the calling thread until every sender is gone or a write fails. `out` is the protocol
// output (buffered); `released` is signalled once the final release is out.
void write_events(EventReceiver events, Sink& out, ThreadSender<std::monostate> released);

// Starts write_events on a detached thread that owns the descriptor `fd` (the duplicate of the
// original standard output) and an 8 KiB buffer over it. Returns false when no thread can be made.
bool start_writer(EventReceiver events, int fd, ThreadSender<std::monostate> released);

}  // namespace vornalith::bridge
