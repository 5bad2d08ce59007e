// The desktop service's local socket, serving side: programs of the same user on this computer ask
// it for "status" and "doctor", or turn their connection into a signalling link ("signal") on
// which they offer sessions to this desktop as they would through the cloud.
//
// The running desktop binds the socket with `Listener::bind` early in its start-up, creates one
// shared `local::Desktop` and runs `Listener::serve` for the rest of the process. What the socket
// needs of the running desktop comes through the small interfaces `local::Context` and
// `local::Routes`, which the desktop implements.
//
// Thread-safety: every connection is its own task on the runtime; the shared `local::Desktop` is
// read-only apart from its context watch.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "base/error.hpp"
#include "client/local_protocol.hpp"
#include "proto/doctor.hpp"
#include "proto/signal.hpp"
#include "rt/queue.hpp"
#include "rt/watch.hpp"

namespace vornalith::client::local {

// A client has this long from connecting to send its whole first line.
inline constexpr std::chrono::seconds kFirstLineTimeLimit{10};
// After a failed accept.
inline constexpr std::chrono::seconds kAcceptRetry{1};

// Where one link's sessions send their "answer", "candidate" and "close" signals: queued without
// waiting, dropped (false) when the link's outbound queue is full or gone.
class Signals {
 public:
  explicit Signals(rt::Sender<Signal> sender) : sender_(std::move(sender)) {}
  bool send(Signal signal) const;
  const rt::Sender<Signal>& sender() const { return sender_; }

 private:
  rt::Sender<Signal> sender_;
};

// The sessions of one local signalling link; owned by that link's task alone and dropped with it.
class Routes {
 public:
  virtual ~Routes() = default;
  // Refuses or starts the session and returns without waiting for it. `caller` is the local caller.
  virtual void offer(std::string session, std::string sdp, Caller caller) = 0;
  // Hands a "candidate" or "close" to the session of its id; drops every other signal.
  virtual void forward(Signal signal) = 0;
};

// The running desktop as the socket sees it, published once the bridge is ready.
class Context {
 public:
  virtual ~Context() = default;
  virtual Link link() const = 0;
  // Permissions the desktop lacks, by the bridge's current state.
  virtual std::vector<bridge::Permission> missing() const = 0;
  // The desktop's announcement under `id`.
  virtual Desktop presence(std::string_view id) const = 0;
  virtual boost::asio::awaitable<Doctor> doctor(std::vector<Scope> scopes, bool input) = 0;
  // An empty session table for one local link: sessions without ICE servers and without a lease.
  virtual std::unique_ptr<Routes> routes(Signals signals) = 0;
};

using ContextWatch = rt::WatchReceiver<std::shared_ptr<Context>>;

// One per service process.
struct Desktop {
  std::string name;
  std::string cloud;
  bool service = false;
  // None until the desktop start-up publishes its context.
  ContextWatch context;
};

// The report of a desktop whose context does not exist yet.
vornalith::Doctor starting_report(std::string_view name);

struct ServeOptions {
  std::chrono::steady_clock::duration first_line_time_limit = kFirstLineTimeLimit;
};

// The bound, listening socket of one configuration, with the lock that makes it this process's.
class Listener {
 public:
  // Claims the configuration's lock file (the socket path with ".lock" appended, held with flock
  // for the life of the listener): when another process holds it, fails with "vornalith is
  // already running for <config>". Then binds the socket path through a private directory and a
  // rename, which replaces a stale socket file.
  static Result<std::shared_ptr<Listener>> bind(const boost::asio::any_io_executor& executor,
                                                const std::filesystem::path& config);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // The accept loop; never returns (but ends when cancelled).
  static boost::asio::awaitable<void> serve(std::shared_ptr<Listener> listener,
                                            std::shared_ptr<const Desktop> desktop,
                                            ServeOptions options = {});

 private:
  Listener(boost::asio::local::stream_protocol::acceptor acceptor, std::filesystem::path path,
           int lock);

  boost::asio::local::stream_protocol::acceptor acceptor_;
  std::filesystem::path path_;
  int lock_;
};

// Serves one accepted connection to its end; errors end the connection and go nowhere.
boost::asio::awaitable<void> answer(boost::asio::local::stream_protocol::socket stream,
                                    std::shared_ptr<const Desktop> desktop,
                                    ServeOptions options = {});

}  // namespace vornalith::client::local
