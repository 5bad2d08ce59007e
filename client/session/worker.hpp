// A session's request worker: takes the queued control requests one at a time, in arrival order,
// carries each out against the bridge within 30 s, and writes its reply before it takes the next.
// A screenshot's capture names the last input request that went before it.
//
// The worker owns the session's input owner; when it ends, the bridge is asked to release
// everything that owner still holds.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "client/bridge/bridge.hpp"
#include "client/desktop/context.hpp"
#include "peer/session.hpp"
#include "proto/control.hpp"
#include "rt/queue.hpp"
#include "rt/watch.hpp"

namespace vornalith::client::session {

// Requests that may wait for the worker; one more ends the session.
inline constexpr std::size_t kRequestQueue = 64;
// The longest a queued action may take.
inline constexpr std::chrono::seconds kActionTimeLimit{30};
// How long after it was taken up an action may wait for a restarting bridge; when the next run
// cannot be ready by then (a long back-off) the action is answered at once that the bridge is
// unavailable. Leaves room within kActionTimeLimit for the action itself.
inline constexpr std::chrono::seconds kRestartWaitLimit{10};
// Events in one "input" request.
inline constexpr std::size_t kMaxInputEvents = 256;

// The id under which one session's input reaches the bridge. Dropping it asks the bridge to
// release everything the owner holds (nothing is queued while no bridge run is ready; the next
// run then releases it).
class InputOwner {
 public:
  explicit InputOwner(bridge::Bridge bridge) : bridge_(std::move(bridge)), id_(bridge_.next_id()) {}
  InputOwner(InputOwner&& other) noexcept
      : bridge_(other.bridge_), id_(other.id_), owned_(std::exchange(other.owned_, false)) {}
  InputOwner& operator=(InputOwner&&) = delete;
  ~InputOwner();
  std::uint64_t id() const { return id_; }

 private:
  bridge::Bridge bridge_;
  std::uint64_t id_;
  bool owned_ = true;
};

struct QueuedRequest {
  std::uint64_t id = 0;
  Action action;
  // A media start in flight: "ping" and "close" are answered once it has settled (true) or its
  // sender has gone.
  std::optional<rt::WatchReceiver<bool>> settled;
};

// A control channel that this side closed (after "close", or after an action whose outcome is
// unknown): its closing is not the controller's doing, and the worker's error, if any, is why.
struct OwnClose {
  std::mutex mutex;
  bool closed = false;
  std::optional<Error> error;
};

struct Worker {
  rt::Receiver<QueuedRequest> queue;
  std::vector<Scope> scopes;
  std::shared_ptr<desktop::Context> context;
  peer::Session session;
  rtc::ChannelId channel = 0;
  InputOwner owner;
  std::shared_ptr<OwnClose> own_close;
};

// Runs until the session closes, the queue is closed and drained, or after "close" (success); or
// until an action times out, fails with an unknown outcome, or a reply cannot be written (error).
boost::asio::awaitable<std::optional<Error>> run_requests(Worker worker);

}  // namespace vornalith::client::session
