#include "bridge/server/writer.hpp"

#include <optional>
#include <system_error>
#include <thread>

#include "proto/bridge/frame.hpp"

namespace vornalith::bridge {
namespace {

bool is_final_release(const Event& event) {
  const auto* released = std::get_if<event::Released>(&event);
  return released != nullptr && !released->owner;
}

}  // namespace

void write_events(EventReceiver events, Sink& out, ThreadSender<std::monostate> released) {
  std::optional<ThreadSender<std::monostate>> signal(std::move(released));
  while (auto item = events.recv()) {
    if (Status s = write(out, item->event, item->payload); !s) {
      // A frame the service's reader would refuse is not written at all and the stream stays
      // intact; the producers answer such a case with an error of their own before it gets here.
      if (s.error().kind() == IoErrorKind::kInvalidInput) continue;
      return;
    }
    if (signal && is_final_release(item->event)) {
      (void)signal->send(std::monostate{});
      signal.reset();
    }
  }
}

bool start_writer(EventReceiver events, int fd, ThreadSender<std::monostate> released) {
  try {
    std::thread([events = std::move(events), fd, released = std::move(released)]() mutable {
      FdSink sink(fd);
      BufferedSink out(sink, kBridgeOutputBuffer);
      write_events(std::move(events), out, std::move(released));
    }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace vornalith::bridge
