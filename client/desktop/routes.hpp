// The sessions of one signalling link's owner: admission of offers (a session id in use, an
// update under way and the limit of live sessions refuse them), one route task per admitted
// session, and the routing of the link's later "candidate" and "close" signals to their session.
// The cloud link keeps one table across its reconnections; each local signalling connection has
// its own. The limit of live sessions is the `Context`'s, shared by all of them.
//
// Thread-safety: a table is used by the task of the link that owns it; route tasks run on the
// runtime and reach the link only through `Signals`.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "client/desktop/context.hpp"
#include "proto/records.hpp"
#include "proto/signal.hpp"
#include "rt/queue.hpp"
#include "rt/watch.hpp"

namespace vornalith::client::desktop {

// Signals that may wait for one session.
inline constexpr std::size_t kRouteQueue = 32;
// The longest close reason or caller name written to standard error or the log, in characters.
inline constexpr std::size_t kMaxShownText = 1024;

// `text` for standard error and the log: control characters escaped (\n, \t, \r, \u00XX), invalid
// UTF-8 replaced, cut to kMaxShownText characters with "…" after a cut.
std::string shown(std::string_view text);

class Routes {
 public:
  explicit Routes(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

  // Admits the offer and starts its session, or refuses it with a "close" through `signals`.
  void offer(const std::shared_ptr<Context>& context, std::string session, std::string sdp,
             Caller caller, bool local, std::vector<IceServer> ice_servers, const Signals& signals);
  // Passes a "candidate" or "close" to its session; drops everything else.
  void forward(const Signal& signal);

  // Routes in the table, finished ones included until the next offer.
  std::size_t size() const { return routes_.size(); }

 private:
  struct Route {
    rt::Sender<Signal> sender;
    // Told the reason of a "close" that could not be queued, so that the session still ends.
    rt::WatchSender<std::optional<std::string>> dropped_close;
    bool conflicted = false;
  };

  boost::asio::any_io_executor executor_;
  std::map<std::string, Route, std::less<>> routes_;
};

}  // namespace vornalith::client::desktop
