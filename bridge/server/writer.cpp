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

bool write_frame(Sink& out, const Outgoing& item) {
  if (Status s = write(out, item.event, item.payload); !s) {
    // A frame the service's reader would refuse is not written at all and the stream stays
    // intact; the producers answer such a case with an error of their own before it gets here.
    return s.error().kind() == IoErrorKind::kInvalidInput;
  }
  return true;
}

}  // namespace

bool ProtocolOutput::write(const Outgoing& item) {
  return write_frame(out_, item);
}

void write_events(EventReceiver events, Sink& out, ThreadSender<std::monostate> released) {
  std::optional<ThreadSender<std::monostate>> signal(std::move(released));
  while (auto item = events.recv()) {
    if (!write_frame(out, *item)) return;
    if (signal && is_final_release(item->event)) {
      (void)signal->send(std::monostate{});
      signal.reset();
    }
  }
}

bool start_writer(EventReceiver events, std::shared_ptr<ProtocolOutput> output,
                  ThreadSender<std::monostate> released) {
  try {
    std::thread([events = std::move(events), output = std::move(output),
                 released = std::move(released)]() mutable {
      write_events(std::move(events), output->sink(), std::move(released));
    }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace vornalith::bridge
