#include "client/session/serve.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "client/session/lease.hpp"
#include "client/session/media.hpp"
#include "client/session/viewer.hpp"
#include "peer/session.hpp"
#include "rt/select.hpp"
#include "rt/timer.hpp"

namespace vornalith::client::session {

namespace asio = boost::asio;

namespace {

bool contains(const std::vector<Scope>& scopes, Scope scope) {
  return std::find(scopes.begin(), scopes.end(), scope) != scopes.end();
}

// An unset deadline is never waited on.
auto wait_until(const std::optional<Clock::time_point>& deadline) {
  return rt::when(deadline.has_value(),
                  [at = deadline.value_or(Clock::time_point{})] { return rt::sleep_until(at); });
}

}  // namespace

std::vector<Scope> effective_scopes(const std::vector<Scope>& caller,
                                    const std::optional<std::vector<Scope>>& lease,
                                    const Config& config) {
  std::vector<Scope> out;
  for (Scope scope : caller) {
    if (lease && !contains(*lease, scope)) continue;
    if (scope == Scope::kControl && !config.control) continue;
    if (scope == Scope::kShell && !config.shell) continue;
    out.push_back(scope);
  }
  return out;
}

asio::awaitable<std::optional<Error>> serve(Offer offer) {
  auto executor = co_await asio::this_coro::executor;
  const Config& config = offer.context->config;

  std::optional<SessionLease> first;
  if (!offer.local) {
    if (!offer.context->leases) co_return Error("this desktop takes no cloud sessions");
    LeaseOutcome outcome = co_await offer.context->leases->lease(config, offer.caller.token);
    if (auto* error = std::get_if<Error>(&outcome)) co_return std::move(*error);
    if (std::holds_alternative<Refused>(outcome)) co_return Error(std::string(kLeaseRevoked));
    first = std::get<SessionLease>(std::move(outcome));
  }
  std::vector<Scope> scopes = effective_scopes(
      offer.caller.scopes, first ? std::optional(first->scopes) : std::nullopt, config);

  std::uint64_t bitrate = std::min(config.video.max_bitrate, kInitialBitrate);
  std::optional<peer::Started> started;
  try {
    auto result = co_await rt::with_timeout(
        peer::Session::start(peer::rtc_engine(bitrate), offer.ice_servers, config.video.relay),
        kStartTimeLimit);
    if (!result.ok()) co_return result.error();
    started.emplace(std::move(result).value());
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::timed_out) throw;
    co_return Error("deadline has elapsed");
  }
  peer::Session session = started->session;
  rt::Receiver<peer::Event> events = std::move(started->events);
  started.reset();

  std::string answer_sdp;
  try {
    // Named before the co_await: GCC 12 destroys the captures of a temporary lambda in a
    // co_await expression twice.
    auto accept = [sdp = offer.sdp](rtc::Engine& engine) { return engine.accept_offer(sdp); };
    auto accepted = co_await session.call(std::move(accept));
    if (auto* error = std::get_if<rtc::Error>(&accepted)) {
      session.close();
      co_return Error(error->message);
    }
    answer_sdp = std::get<std::string>(std::move(accepted));
  } catch (const peer::SessionEnded& e) {
    co_return Error(e.what());
  }
  if (!offer.signals.send(signalling::Answer{offer.id, answer_sdp})) {
    session.close();
    co_return Error("the answer could not reach the cloud");
  }

  Viewer viewer(executor, offer.context, session, scopes);
  std::optional<Clock::time_point> setup = Clock::now() + kSetupTimeLimit;
  std::optional<Clock::time_point> grace;
  std::optional<Clock::time_point> lease_deadline;
  // No structured bindings in coroutines: GCC 12 miscompiles some.
  auto lease_watch = rt::watch<LeaseState>(LeaseState());
  rt::WatchSender<LeaseState> lease_tx = std::move(lease_watch.first);
  rt::WatchReceiver<LeaseState> lease_rx = std::move(lease_watch.second);
  rt::TaskSet keeper(executor);
  if (first) {
    lease_deadline = first->deadline;
    keeper.spawn(offer.context->leases->keep(
        config, Keeper{offer.caller.token, scopes, first->deadline, session, lease_tx}));
  }

  // Only a session with the control scope follows the desktop's clipboard.
  std::optional<rt::WatchReceiver<std::uint64_t>> clipboard;
  if (contains(scopes, Scope::kControl)) clipboard = offer.context->bridge.clipboard_changes();

  // The bridge's state: a new screen or restarted bridge restarts the video.
  auto bridge_changes = offer.context->bridge.changes();
  // Each run that becomes ready: the streams that a restart took come back, although the new run
  // may report the very state of the last.
  auto bridge_runs = offer.context->bridge.readies();
  (void)bridge_runs.borrow_and_update();

  rt::Select<std::optional<TaskResult>, void, void, void, bool, std::optional<peer::Event>,
             std::optional<Signal>, bool, bool, bool, std::optional<StartResult>, void, StreamItem,
             StreamItem, bool>
      select(rt::Losers::kAbandon);
  // A watch whose senders have all gone reports so on every wait: it is then left out.
  bool lease_open = true;
  bool dropped_open = true;
  bool clipboard_open = clipboard.has_value();
  bool bridge_open = true;
  bool runs_open = true;
  for (;;) {
    auto ready = co_await select.wait(
        [&] { return viewer.finished().recv(); }, wait_until(lease_deadline), wait_until(setup),
        wait_until(grace), rt::when(lease_open, [&] { return lease_rx.changed(); }),
        [&] { return events.recv(); }, [&] { return offer.inbound.recv(); },
        rt::when(dropped_open, [&] { return offer.dropped_close.changed(); }),
        rt::when(clipboard_open, [&] { return clipboard->changed(); }),
        rt::when(bridge_open, [&] { return bridge_changes.changed(); }),
        [&] { return viewer.results().recv(); }, wait_until(viewer.media_timer()),
        rt::when(viewer.has_video(), [&] { return viewer.next_video(); }),
        rt::when(viewer.has_audio(), [&] { return viewer.next_audio(); }),
        rt::when(runs_open, [&] { return bridge_runs.changed(); }));
    switch (ready.index()) {
      case 0: {
        // The finished queue never closes while the viewer lives.
        auto result = std::get<0>(std::move(ready));
        if (result && *result) co_return std::move(**result);
        break;
      }
      case 1:
        co_return Error(std::string(kLeaseExpired));
      case 2:
        co_return Error("connection setup timed out");
      case 3:
        co_return std::nullopt;
      case 4: {
        if (!std::get<4>(ready)) {
          lease_open = false;
          break;
        }
        LeaseState state = lease_rx.borrow_and_update();
        if (auto* text = std::get_if<std::string>(&state)) co_return Error(*text);
        if (auto* renewed = std::get_if<SessionLease>(&state)) lease_deadline = renewed->deadline;
        break;
      }
      case 5: {
        auto event = std::get<5>(std::move(ready));
        if (!event) co_return std::nullopt;
        if (auto* candidate = std::get_if<peer::Event::Candidate>(&event->value)) {
          (void)offer.signals.send(signalling::Candidate{offer.id, candidate->sdp});
          break;
        }
        rtc::Event& engine = std::get<peer::Event::Engine>(event->value).event;
        if (auto* ice = std::get_if<rtc::IceStateChanged>(&engine)) {
          if (ice->state == "connected" || ice->state == "completed") {
            setup.reset();
            grace.reset();
          } else if (ice->state == "disconnected" && !grace) {
            grace = Clock::now() + kDisconnectGrace;
          }
          break;
        }
        if (auto e = viewer.handle(std::move(engine))) co_return e;
        if (viewer.ended()) co_return std::nullopt;
        break;
      }
      case 6: {
        auto signal = std::get<6>(std::move(ready));
        if (!signal) co_return std::nullopt;
        if (auto* candidate = std::get_if<signalling::Candidate>(&*signal)) {
          session.add_remote_candidate(candidate->candidate);
        } else if (auto* close = std::get_if<signalling::Close>(&*signal)) {
          co_return Error(close->reason);
        }
        break;
      }
      case 7: {
        if (!std::get<7>(ready)) {
          dropped_open = false;
          break;
        }
        auto reason = offer.dropped_close.borrow_and_update();
        if (reason) co_return Error(*reason);
        break;
      }
      case 8: {
        if (!std::get<8>(ready)) {
          clipboard_open = false;
          break;
        }
        if (auto content = offer.context->bridge.last_clipboard()) {
          if (auto e = viewer.send(Control(std::move(*content)))) co_return e;
        }
        break;
      }
      case 9: {
        if (!std::get<9>(ready)) {
          bridge_open = false;
          break;
        }
        (void)bridge_changes.borrow_and_update();
        if (auto e = viewer.bridge_changed()) co_return e;
        break;
      }
      case 10: {
        // The viewer holds the sending side: the queue never closes while it lives.
        auto result = std::get<10>(std::move(ready));
        if (!result) break;
        if (auto e = viewer.started(std::move(*result))) co_return e;
        break;
      }
      case 11: {
        if (auto e = co_await viewer.media_timer_fired()) co_return e;
        break;
      }
      case 12: {
        auto item = std::get<12>(std::move(ready));
        if (auto e = co_await viewer.video_item(std::move(item))) co_return e;
        break;
      }
      case 13: {
        auto item = std::get<13>(std::move(ready));
        if (auto e = co_await viewer.audio_item(std::move(item))) co_return e;
        break;
      }
      case 14: {
        if (!std::get<14>(ready)) {
          runs_open = false;
          break;
        }
        (void)bridge_runs.borrow_and_update();
        if (auto e = viewer.bridge_ready()) co_return e;
        break;
      }
    }
  }
}

}  // namespace vornalith::client::session
