// The state that every clone of a Bridge shares, and the pieces its threads use. Internal to the
// bridge supervision.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

#include "client/bridge/bridge.hpp"
#include "client/bridge/pressed.hpp"
#include "proto/bridge/io.hpp"
#include "rt/oneshot.hpp"

namespace vornalith::bridge {

// The reply kinds a request can wait for; an error text stands for the bridge's refusal.
struct CaptureReply {
  std::optional<std::string> error;
  Screenshot shot;
};
struct ClipboardReply {
  std::optional<std::string> error;
  std::optional<Clipboard> content;
};
struct ValueReply {
  std::optional<std::string> error;
  json::Value value;
};

// Pending replies of one kind by request id.
template <class T>
class ReplyTable {
 public:
  void insert(std::uint64_t id, rt::OneshotSender<T> sender) {
    std::lock_guard lock(mutex_);
    senders_.insert_or_assign(id, std::move(sender));
  }
  void remove(std::uint64_t id) {
    std::optional<rt::OneshotSender<T>> gone;
    std::lock_guard lock(mutex_);
    auto found = senders_.find(id);
    if (found == senders_.end()) return;
    gone.emplace(std::move(found->second));
    senders_.erase(found);
  }
  // A reply for an id nobody waits for any more is dropped.
  void deliver(std::uint64_t id, T value) {
    std::lock_guard lock(mutex_);
    auto found = senders_.find(id);
    if (found == senders_.end()) return;
    auto sender = std::move(found->second);
    senders_.erase(found);
    (void)std::move(sender).send(std::move(value));
  }
  // Dropping the senders tells every waiter that the bridge went away.
  void clear() {
    std::unordered_map<std::uint64_t, rt::OneshotSender<T>> gone;
    std::lock_guard lock(mutex_);
    gone.swap(senders_);
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::uint64_t, rt::OneshotSender<T>> senders_;
};

// Registers a reply for the life of one request; never leaves an entry behind.
template <class T>
class Slot {
 public:
  Slot(ReplyTable<T>& table, std::uint64_t id) : table_(table), id_(id) {
    auto [sender, receiver] = rt::oneshot<T>();
    receiver_.emplace(std::move(receiver));
    table_.insert(id_, std::move(sender));
  }
  ~Slot() { table_.remove(id_); }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  rt::OneshotReceiver<T>& receiver() { return *receiver_; }

 private:
  ReplyTable<T>& table_;
  std::uint64_t id_;
  std::optional<rt::OneshotReceiver<T>> receiver_;
};

struct Bridge::Inner {
  explicit Inner(BridgeOptions opts)
      : options(std::move(opts)), download_pending(options.openh264) {}

  const BridgeOptions options;

  std::mutex slot_mutex;
  std::shared_ptr<Mailbox> mailbox;  // the ready run's

  mutable std::mutex clipboard_mutex;
  std::optional<Clipboard> last_clipboard;
  // Bumped at every "clipboard" event; sessions that follow the clipboard subscribe to it.
  rt::WatchSender<std::uint64_t> clipboard_changes{rt::watch<std::uint64_t>(0).first};

  std::mutex start_mutex;
  // Told once: none when the first child is ready, else why it never was.
  std::optional<rt::OneshotSender<std::optional<Error>>> start_waiter;

  ReplyTable<CaptureReply> captures;
  ReplyTable<std::optional<OperationError>> operations;
  ReplyTable<ClipboardReply> clipboards;
  ReplyTable<Check> checks;
  ReplyTable<ValueReply> values;

  mutable std::mutex held_mutex;
  Pressed pressed;

  std::atomic<std::uint64_t> ids{0};

  // The capture streams by id; taken before the mailbox slot when both are needed.
  std::mutex outputs_mutex;
  std::map<std::uint64_t, Output> outputs;

  std::mutex state_mutex;  // orders the compare-and-store of the state watch
  rt::WatchSender<std::optional<State>> state{rt::watch<std::optional<State>>(std::nullopt).first};

  mutable std::mutex child_mutex;
  std::optional<pid_t> child;
  std::shared_ptr<Mailbox> run_mailbox;  // the current run's, ready or not, for stop()

  std::atomic<bool> download_pending;
  std::atomic<bool> ready{false};
  // Runs that have reported ready since the service started.
  rt::WatchSender<std::uint64_t> readies{rt::watch<std::uint64_t>(0).first};
  std::atomic<bool> restart_requested{false};
  std::atomic<bool> stopping{false};
  // Set while the supervisor sleeps before the next start.
  mutable std::mutex backoff_mutex;
  std::optional<std::chrono::steady_clock::time_point> next_start;

  std::atomic<bool> recheck_requested{false};

  std::mutex supervisor_mutex;
  std::thread supervisor;
  std::thread recheck;

  // Sleeps for `duration` unless the service stops the bridge first; false when it did.
  bool pause_for(std::chrono::steady_clock::duration duration) {
    std::unique_lock lock(stop_mutex);
    return !stop_wake.wait_for(lock, duration, [this] { return stopping.load(); });
  }
  void wake_stopped() {
    { std::lock_guard lock(stop_mutex); }
    stop_wake.notify_all();
  }

 private:
  std::mutex stop_mutex;
  std::condition_variable stop_wake;
};

// The reader's hand-over to the capture streams; an unknown stream id is ignored.
void stream_started(Bridge::Inner& inner, std::uint64_t stream);
void stream_ended(Bridge::Inner& inner, std::uint64_t stream, Ended ended);
// Offers a packet without waiting; a full queue drops it and makes the next accepted packet ask
// the bridge for a key frame (media) or the cursor again (cursor).
void stream_packet(Bridge::Inner& inner, std::uint64_t stream, Packet packet);
// At the end of a run: every stream ends without an end record.
void drop_streams(Bridge::Inner& inner);

// Checks every kRecheckInterval whether a missing permission has been granted, and then replaces
// the child so that the new one uses it.
void recheck(std::shared_ptr<Bridge::Inner> inner);

// The supervisor's loop; returns when the service stops the bridge or the first child never
// became ready.
void supervise(std::shared_ptr<Bridge::Inner> inner);

// Reads one run's events until the child's output ends; the error is the framing's.
std::optional<Error> read_events(Bridge::Inner& inner, Source& output,
                                 std::shared_ptr<Mailbox> mailbox);

}  // namespace vornalith::bridge
