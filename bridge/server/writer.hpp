// The writer thread: the only code that writes to the protocol output. It takes events from the
// event queue in order and writes each as one frame, flushed at once; after it has written the
// final "released" event (owner null) it gives the release signal that shutdown waits for. On a
// write error it stops without a word, dropping the queue's receiving end, so that every later
// send fails (blocking ones end the request loop; packets are just lost). A sender may hand an
// event over instead (ThreadSender::hand_over with ProtocolOutput::write): when the writer idles
// with nothing queued, the sender writes the frame itself, in the writer's place, saving the
// writer thread's wake-up on the way of an answer.
#pragma once

#include <memory>

#include "bridge/input/channel.hpp"
#include "bridge/server/events.hpp"
#include "proto/bridge/io.hpp"

namespace vornalith::bridge {

// The protocol output: a descriptor with a buffer over it. Used by the writer thread, or by a
// sender that handed an event over while the writer waits, never by two at once.
class ProtocolOutput {
 public:
  explicit ProtocolOutput(int fd) : fd_(fd), out_(fd_) {}
  ProtocolOutput(const ProtocolOutput&) = delete;
  ProtocolOutput& operator=(const ProtocolOutput&) = delete;

  Sink& sink() { return out_; }
  // Writes one event as a frame, flushed. False on a failure that ends the output; a frame the
  // service's reader would refuse is skipped and counts as written.
  bool write(const Outgoing& item);

 private:
  FdSink fd_;
  BufferedSink out_;
};

// Runs on the calling thread until every sender is gone or a write fails. `out` is the protocol
// output (buffered); `released` is signalled once the final release is out.
void write_events(EventReceiver events, Sink& out, ThreadSender<std::monostate> released);

// Starts write_events on a detached thread over `output` (on the duplicate of the original
// standard output, with an 8 KiB buffer). Returns false when no thread can be made.
bool start_writer(EventReceiver events, std::shared_ptr<ProtocolOutput> output,
                  ThreadSender<std::monostate> released);

}  // namespace vornalith::bridge
