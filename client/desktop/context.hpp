// The running desktop's shared record (`Context`), the live-session gate with its tickets (`Live`)
// and the sending side every session uses to reach its viewer's signalling link (`Signals`).
//
// One `Context` is created per run once the bridge is ready; the local socket, the signalling loop
// and every session task hold it by shared pointer. It never changes after creation except through
// its watches, so it needs no lock of its own.
//
// Thread-safety: every member may be used from any task or thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "client/bridge/bridge.hpp"
#include "client/config.hpp"
#include "client/desktop/shell.hpp"
#include "client/local_protocol.hpp"
#include "proto/records.hpp"
#include "proto/signal.hpp"
#include "rt/queue.hpp"
#include "rt/watch.hpp"

namespace vornalith::client {
namespace session {
class Leases;
}
namespace ssh {
class ServerConfig;
}

namespace desktop {

// Sessions that may be live at once, cloud and local together.
inline constexpr std::uint32_t kMaxLiveSessions = 16;

inline constexpr std::string_view kTooManySessions = "too many sessions on this desktop";
inline constexpr std::string_view kUpdating = "this computer is updating; it is back in a minute";

// The live-session count: absent while an update is under way (no session may start).
using LiveCount = std::optional<std::uint32_t>;

// The live count's watch with the lock under which tickets change it.
class LiveGate {
 public:
  explicit LiveGate(LiveCount initial);
  rt::WatchReceiver<LiveCount> subscribe() const { return sender_.subscribe(); }
  LiveCount count() const { return sender_.borrow(); }
  // Switches between absent and zero for the update task: false (nothing changed) when `count`
  // is absent and sessions are live.
  bool set_updating(bool updating);

 private:
  friend class Live;
  mutable std::mutex mutex_;
  rt::WatchSender<LiveCount> sender_;
};

// The ticket of one live session; releasing it lowers the count and notifies the watch.
class Live {
 public:
  // A ticket, or the refusal text: kTooManySessions or kUpdating.
  static std::variant<Live, std::string> take(std::shared_ptr<LiveGate> gate);
  Live(Live&& other) noexcept = default;
  Live& operator=(Live&&) = delete;
  ~Live();

 private:
  explicit Live(std::shared_ptr<LiveGate> gate) : gate_(std::move(gate)) {}
  std::shared_ptr<LiveGate> gate_;
};

// The sender of the current signalling link, if any; every holder sees the newest one, so a
// session begun on one link sends over the next after a reconnection.
using SignalSender = std::optional<rt::Sender<Signal>>;

class Signals {
 public:
  explicit Signals(rt::WatchReceiver<SignalSender> current) : current_(std::move(current)) {}
  // A `Signals` on one fixed link (the local socket's).
  static Signals fixed(rt::Sender<Signal> sender);
  // True when the signal was queued on the current link; never waits.
  bool send(Signal signal) const;

 private:
  rt::WatchReceiver<SignalSender> current_;
  // Keeps a fixed link's watch alive.
  std::shared_ptr<rt::WatchSender<SignalSender>> owner_;
};

struct Context {
  Config config;
  std::filesystem::path config_path;
  bridge::Bridge bridge;
  // The cloud link's state; starts as not connected, no error.
  rt::WatchSender<Link> link;
  std::shared_ptr<LiveGate> live;
  // How cloud sessions take and keep their leases; none in a desktop without a cloud link, whose
  // cloud offers then end with an error.
  std::shared_ptr<session::Leases> leases;
  // The SSH server's settings, shared by every "ssh" channel of every session.
  std::shared_ptr<const ssh::ServerConfig> ssh;
  // The user's shell and home as the service's environment gave them when it started; the
  // self-test's shell check reads them here rather than from the environment each time.
  ShellVariables shell_variables = ShellVariables::of_process();

  // The working encoders of the bridge's current state, in its order, keeping only the configured
  // codec when one is set.
  std::vector<Encoder> encoders() const;
  // The announcement of this desktop under `id`.
  Desktop presence(std::string_view id) const;
};

}  // namespace desktop
}  // namespace vornalith::client
