// The desktop service's handle on its `vornalith-bridge` child, which does all capture, input,
// clipboard and accessibility work. One child runs at a time: a supervisor thread starts it,
// reads its events, and restarts it with a back-off for the rest of the service's life. Requests
// reach the current child through its mailbox and writer thread; replies come back by id.
//
// Bridge is a cheap handle; clones share one state. Every member is thread-safe; the typed
// requests are tasks of the service's runtime and never block a thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "client/bridge/mailbox.hpp"
#include "client/bridge/stream.hpp"
#include "proto/bridge/event.hpp"
#include "proto/bridge/io.hpp"
#include "proto/bridge/request.hpp"
#include "proto/doctor.hpp"
#include "rt/watch.hpp"

namespace vornalith::bridge {

inline constexpr std::string_view kBridgeProgram = "vornalith-bridge";
// A run that lasted longer than this was not a quick failure: the back-off starts again at 1 s.
inline constexpr std::chrono::seconds kQuickRun{60};
inline constexpr unsigned kMaxBackoffDoublings = 5;  // 1, 2, 4, 8, 16, then always 32 s
inline constexpr std::chrono::seconds kRecheckInterval{5};
// A child asked to shut down for a restart is killed when it is still there after this.
inline constexpr std::chrono::seconds kRestartGrace{8};
inline constexpr std::chrono::seconds kOperationTimeout{10};
inline constexpr std::chrono::seconds kClipboardReadTimeout{10};
inline constexpr std::chrono::seconds kComputerUseTimeout{120};

// The bridge's view of the desktop, from its "ready" and "display" events.
struct State {
  std::vector<Encoder> encoders;
  std::vector<Permission> missing;
  Screen screen;

  friend bool operator==(const State&, const State&) = default;
};

struct Screenshot {
  Capture capture;
  Bytes image;
  std::optional<std::vector<Line>> text;
};

// The path of the bridge program: "vornalith-bridge" beside the running executable.
vornalith::Result<std::filesystem::path> executable();

// The wait before the next start after a run that took `run`; `quick_ends` counts the quick ends
// in a row and is updated.
std::chrono::seconds restart_delay(unsigned& quick_ends, std::chrono::steady_clock::duration run);

struct BridgeOptions {
  bool test_source = false;
  bool openh264 = false;
  bool control = true;
  // Where the child program is; empty: executable().
  std::filesystem::path program;
};

class Bridge {
 public:
  struct Inner;

  // Starts the supervisor and returns once the first child has reported "ready". Fails when the
  // program is missing or the first child ends before it is ready.
  static boost::asio::awaitable<vornalith::Result<Bridge>> start(BridgeOptions options);

  // Queues a request for the current child; false when no child is ready or its mailbox is full.
  bool send(Request request) const;
  // Queues a stream stop or owner release that the mailbox never refuses; nothing without a child.
  void tear_down(Teardown teardown) const;

  // The last state the bridge reported; present once start() has returned.
  State state() const;
  // A receiver that wakes at the next change of the state.
  rt::WatchReceiver<std::optional<State>> changes() const;
  // The content of the last "clipboard" event, kept across restarts.
  std::optional<Clipboard> last_clipboard() const;
  // Wakes at each "clipboard" event once it is subscribed; `last_clipboard` has the content. While
  // any subscription exists the bridge is asked to watch the clipboard.
  rt::WatchReceiver<std::uint64_t> clipboard_changes() const;
  // True from a run's first "ready" to the end of that run.
  bool ready() const;
  // Counts the runs that have reported ready; a restart's new child shows as a change.
  rt::WatchReceiver<std::uint64_t> readies() const;
  // True while no run takes requests: between the end of one run and the "ready" of the next, or
  // once a requested restart has closed the mailbox. A refused request is then no sign of a busy
  // bridge.
  bool between_runs() const;
  // While the supervisor waits out its back-off: when it starts the next child.
  std::optional<std::chrono::steady_clock::time_point> next_start() const;
  // The running child's process id, or none between runs.
  std::optional<int> child_pid() const;

  // Makes the next permission recheck run even though the state lists nothing missing.
  void request_recheck() const;

  // A fresh id from the one counter of requests, streams and input owners.
  std::uint64_t next_id() const;

  boost::asio::awaitable<vornalith::Result<Screenshot>> screenshot(
      std::optional<request::Size> size, std::optional<Region> region, bool text) const;
  boost::asio::awaitable<vornalith::Result<json::Value>> computer_use(json::Value request) const;
  boost::asio::awaitable<vornalith::Result<std::optional<Clipboard>>> read_clipboard() const;
  // None: done. Otherwise the failure with its outcome.
  boost::asio::awaitable<std::optional<OperationError>> set_clipboard(Clipboard content) const;
  boost::asio::awaitable<std::optional<OperationError>> input(std::uint64_t owner,
                                                              std::vector<Input> events,
                                                              std::optional<Screen> screen) const;
  boost::asio::awaitable<Check> check_input() const;
  // A capture stream, once the bridge has started it (within kStreamStartTimeout).
  boost::asio::awaitable<std::variant<Stream, StreamError>> video(VideoSettings settings) const;
  boost::asio::awaitable<std::variant<Stream, StreamError>> audio() const;
  // Forgets the stream and, when it was still registered, asks the bridge to stop it.
  void drop_stream(std::uint64_t stream) const;

  // Ends the service's use of the bridge: no restart follows, the child's input is closed so that
  // it releases what it holds and exits, and the call waits until it has been reaped.
  void stop() const;

  // The held-input mirror, for inspection: owner → number of held inputs.
  std::map<std::uint64_t, std::size_t> held_counts() const;
  // Input requests with key or button events that the bridge has not answered yet.
  std::size_t inputs_in_flight() const;

 private:
  explicit Bridge(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  boost::asio::awaitable<std::variant<Stream, StreamError>> stream(Request request,
                                                                   std::uint64_t id) const;
  boost::asio::awaitable<std::optional<OperationError>> operation(std::uint64_t id, Request request,
                                                                  const char* restarted,
                                                                  const char* timed_out) const;

  std::shared_ptr<Inner> inner_;
};

}  // namespace vornalith::bridge
