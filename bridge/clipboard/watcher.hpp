// The clipboard service of the request loop: the watcher thread that reports changes while the
// service asks for them, and the "read_clipboard" and "set_clipboard" requests. With the test
// source there is no desktop clipboard: an in-memory one stands in and no watcher runs.
//
// Locks, always taken in this order: the poll lock (held by each poll, and by a paste for its whole
// run), then the image-hash lock, then the last-content lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "bridge/clipboard/clipboard.hpp"
#include "bridge/server/events.hpp"

namespace vornalith::bridge::clipboard {

inline constexpr std::chrono::milliseconds kPollInterval{500};
// After a costly read (an image, or oversized text) the watcher waits this long before the next.
inline constexpr std::chrono::seconds kCostlyBackoff{3};

// What the watcher thread, the request loop and paste workers share.
struct Watcher {
  explicit Watcher(EventSender sender) : events(std::move(sender)) {}

  EventSender events;
  std::atomic<bool> enabled = false;
  std::mutex poll;
  std::mutex hash_mutex;
  std::optional<std::uint64_t> hash;
  std::mutex last_mutex;
  std::optional<Clipboard> last;
};

// Starts the watcher thread (detached). It ends when the event queue closes, or at once, with
// "bridge clipboard unavailable: <error>" on standard error, when the clipboard cannot be opened.
void start_watcher(std::shared_ptr<Watcher> watcher);

// One poll, as the thread makes it every kPollInterval. Returns false once the event queue is
// closed. `backoff` is the time before which no read is made.
bool poll_once(Watcher& watcher, Handle& handle,
               std::optional<std::chrono::steady_clock::time_point>& backoff);

class Service {
 public:
  // Starts the watcher unless `test_source`.
  Service(const EventSender& events, bool test_source);

  void watch(bool enabled);
  // Each answers on the event queue, waiting for room; false when the queue is closed.
  bool read(std::uint64_t id);
  bool set(std::uint64_t id, const Clipboard& content);

  // None with the test source.
  const std::shared_ptr<Watcher>& watcher() const { return watcher_; }

 private:
  EventSender events_;
  std::shared_ptr<Watcher> watcher_;
  std::optional<Clipboard> test_clipboard_;
};

}  // namespace vornalith::bridge::clipboard
