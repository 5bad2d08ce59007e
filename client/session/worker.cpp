#include "client/session/worker.hpp"

#include <string>
#include <utility>

#include <boost/system/system_error.hpp>

#include "client-log/diagnostics.hpp"
#include "client/session/reply.hpp"
#include "proto/base64.hpp"
#include "proto/json/codec.hpp"
#include "rt/select.hpp"
#include "rt/time_limit.hpp"

namespace vornalith::client::session {

namespace asio = boost::asio;

InputOwner::~InputOwner() {
  if (owned_) bridge_.tear_down(bridge::Teardown::release(id_));
}

namespace {

// Closes the control channel from this side; `error` is why the worker ends.
void close_own(const Worker& worker, std::optional<Error> error) {
  {
    std::lock_guard lock(worker.own_close->mutex);
    worker.own_close->closed = true;
    worker.own_close->error = std::move(error);
  }
  worker.session.close_channel(worker.channel);
}

// What one action gives: a reply, or an outcome the controller must not be told as a failure
// because the action may have happened (the worker then closes the channel without a reply).
struct Done {
  Result<Payload> result = Payload{};
  std::optional<Error> unknown;
};

Bytes bytes_of(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

Done operation_done(const std::optional<bridge::OperationError>& error) {
  if (!error) return {};
  if (error->outcome == bridge::OperationError::Outcome::kUnknown) {
    return Done{Payload{}, Error(error->message)};
  }
  return Done{Error(error->message), std::nullopt};
}

bool has(const std::vector<Scope>& scopes, Scope scope) {
  return !allowed(scopes, scope).has_value();
}

json::Value describe(const std::vector<Scope>& scopes, const bridge::State& state) {
  json::Value::Object capabilities;
  capabilities.emplace("accessibility", has(scopes, Scope::kView));
  capabilities.emplace("browser", false);
  capabilities.emplace("input", has(scopes, Scope::kControl));
  capabilities.emplace("screenshot", has(scopes, Scope::kView));
  capabilities.emplace("shell", has(scopes, Scope::kShell));
  json::Value::Object display;
  display.emplace("id", "main");
  display.emplace("screen", json::to_value(state.screen));
  json::Value::Object out;
  out.emplace("capabilities", std::move(capabilities));
  out.emplace("displays", json::Value::Array{json::Value(std::move(display))});
  out.emplace("missing", json::to_value(state.missing));
  return json::Value(std::move(out));
}

constexpr std::string_view kUnavailable = "the bridge is unavailable or busy";

class Actions {
 public:
  explicit Actions(Worker& worker) : w_(worker), readies_(worker.context->bridge.readies()) {}

  asio::awaitable<Done> perform(const QueuedRequest& request) {
    restart_deadline_ = std::chrono::steady_clock::now() + kRestartWaitLimit;
    co_return co_await std::visit(
        [&](const auto& action) -> asio::awaitable<Done> { return act(request, action); },
        request.action);
  }

 private:
  const bridge::Bridge& bridge() const { return w_.context->bridge; }

  // A bridge restart is not the controller's failure: a request that found no ready bridge, or a
  // request that only reads and whose bridge run ended before it answered, is tried again once the
  // next run is ready, if that is within kRestartWaitLimit of taking the request up. `seen` is the
  // ready count before it.
  asio::awaitable<bool> retry(const std::string& error, std::uint64_t seen, bool reads) {
    bool transient =
        (error == kUnavailable && bridge().between_runs()) ||
        (reads && (error == "the bridge is restarting" || error == "the bridge restarted"));
    if (!transient) co_return false;
    // A back-off that outlasts the wait: the controller hears at once.
    auto next = bridge().next_start();
    if (next && *next >= restart_deadline_) co_return false;
    while (readies_.borrow_and_update() == seen) {
      auto left = restart_deadline_ - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) co_return false;
      bool open = false;
      try {
        open = co_await rt::within(readies_.changed(), left);
      } catch (const boost::system::system_error& e) {
        if (e.code() != asio::error::timed_out) throw;
        co_return false;
      }
      if (!open) co_return false;
    }
    co_return true;
  }

  asio::awaitable<Done> act(const QueuedRequest& request, const action::Input& input) {
    if (auto e = allowed(w_.scopes, Scope::kControl)) co_return Done{std::move(*e)};
    if (input.events.size() > kMaxInputEvents) co_return Done{Error("too many input events")};
    for (;;) {
      std::uint64_t seen = readies_.borrow_and_update();
      auto error = co_await bridge().input(w_.owner.id(), input.events, input.screen);
      last_input_ = request.id;
      if (error) {
        bool again = co_await retry(error->message, seen, false);
        if (again) continue;
      }
      co_return operation_done(error);
    }
  }

  asio::awaitable<Done> act(const QueuedRequest&, const action::Clipboard& clipboard) {
    if (auto e = allowed(w_.scopes, Scope::kControl)) co_return Done{std::move(*e)};
    for (;;) {
      std::uint64_t seen = readies_.borrow_and_update();
      auto error = co_await bridge().set_clipboard(clipboard.content);
      if (error) {
        bool again = co_await retry(error->message, seen, false);
        if (again) continue;
      }
      co_return operation_done(error);
    }
  }

  asio::awaitable<Done> act(const QueuedRequest&, const action::ReadClipboard&) {
    if (auto e = allowed(w_.scopes, Scope::kControl)) co_return Done{std::move(*e)};
    std::uint64_t seen = readies_.borrow_and_update();
    auto content = co_await bridge().read_clipboard();
    while (!content.ok()) {
      // Not in the condition: GCC 12 evaluates a co_await behind && even when it must not.
      bool again = co_await retry(content.error().message(), seen, true);
      if (!again) break;
      seen = readies_.borrow_and_update();
      content = co_await bridge().read_clipboard();
    }
    if (!content.ok()) co_return Done{content.error()};
    if (!content.value()) co_return Done{Payload{bytes_of("null"), std::nullopt}};
    co_return Done{Payload{bytes_of(json::to_string(*content.value())), std::nullopt}};
  }

  asio::awaitable<Done> act(const QueuedRequest&, const action::Describe&) {
    json::Value description = describe(w_.scopes, bridge().state());
    co_return Done{Payload{bytes_of(json::to_string(description)), std::nullopt}};
  }

  asio::awaitable<Done> act(const QueuedRequest&, const action::Accessibility& a11y) {
    const json::Value* type =
        a11y.request.kind() == json::Value::Kind::object ? a11y.request.find("type") : nullptr;
    std::optional<Scope> needed;
    if (type && type->kind() == json::Value::Kind::string) {
      const std::string& t = type->string();
      if (t == "apps" || t == "tree") needed = Scope::kView;
      if (t == "act" || t == "paste") needed = Scope::kControl;
    }
    if (!needed) co_return Done{Error("expected an apps, tree, act or paste request")};
    if (auto e = allowed(w_.scopes, *needed)) co_return Done{std::move(*e)};
    // Only queries are tried again after a restart: an action may have been carried out.
    bool reads = *needed == Scope::kView;
    std::uint64_t seen = readies_.borrow_and_update();
    auto answer = co_await bridge().computer_use(a11y.request);
    while (!answer.ok()) {
      // Not in the condition: GCC 12 evaluates a co_await behind && even when it must not.
      bool again = co_await retry(answer.error().message(), seen, reads);
      if (!again) break;
      seen = readies_.borrow_and_update();
      answer = co_await bridge().computer_use(a11y.request);
    }
    if (!answer.ok()) co_return Done{answer.error()};
    json::Value converted = logical(std::move(answer.value()), bridge().state().screen);
    co_return Done{Payload{bytes_of(json::to_string(converted)), std::nullopt}};
  }

  asio::awaitable<Done> act(const QueuedRequest&, const action::Open& open) {
    if (auto e = allowed(w_.scopes, Scope::kControl)) co_return Done{std::move(*e)};
    json::Value::Object request;
    request.emplace("target", open.target);
    request.emplace("type", "open");
    json::Value value(std::move(request));
    std::uint64_t seen = readies_.borrow_and_update();
    auto answer = co_await bridge().computer_use(value);
    while (!answer.ok()) {
      // Not in the condition: GCC 12 evaluates a co_await behind && even when it must not.
      bool again = co_await retry(answer.error().message(), seen, false);
      if (!again) break;
      seen = readies_.borrow_and_update();
      answer = co_await bridge().computer_use(value);
    }
    if (!answer.ok()) co_return Done{answer.error()};
    co_return Done{};
  }

  asio::awaitable<Done> act(const QueuedRequest&, const action::Screenshot& shot) {
    if (auto e = allowed(w_.scopes, Scope::kView)) co_return Done{std::move(*e)};
    std::uint64_t seen = readies_.borrow_and_update();
    auto taken = co_await bridge().screenshot(std::nullopt, shot.region, false);
    while (!taken.ok()) {
      // Not in the condition: GCC 12 evaluates a co_await behind && even when it must not.
      bool again = co_await retry(taken.error().message(), seen, true);
      if (!again) break;
      seen = readies_.borrow_and_update();
      taken = co_await bridge().screenshot(std::nullopt, shot.region, false);
    }
    if (!taken.ok()) co_return Done{taken.error()};
    bridge::Capture capture = taken.value().capture;
    capture.after = last_input_;
    co_return Done{Payload{std::move(taken.value().image), std::move(capture)}};
  }

  asio::awaitable<Done> act(const QueuedRequest&, const action::Text& text) {
    if (auto e = allowed(w_.scopes, Scope::kView)) co_return Done{std::move(*e)};
    bridge::Region region;
    if (text.region) {
      region = *text.region;
    } else {
      bridge::Screen screen = bridge().state().screen;
      region = bridge::Region{0, 0, screen.width, screen.height};
    }
    std::uint64_t seen = readies_.borrow_and_update();
    auto taken = co_await bridge().screenshot(std::nullopt, region, true);
    while (!taken.ok()) {
      // Not in the condition: GCC 12 evaluates a co_await behind && even when it must not.
      bool again = co_await retry(taken.error().message(), seen, true);
      if (!again) break;
      seen = readies_.borrow_and_update();
      taken = co_await bridge().screenshot(std::nullopt, region, true);
    }
    if (!taken.ok()) co_return Done{taken.error()};
    json::Value::Object out;
    out.emplace("lines", taken.value().text ? json::to_value(*taken.value().text) : json::Value());
    if (text.image) out.emplace("png", base64_encode(taken.value().image));
    bridge::Capture capture = taken.value().capture;
    capture.after = last_input_;
    co_return Done{Payload{bytes_of(json::to_string(json::Value(std::move(out)))), capture}};
  }

  asio::awaitable<Done> act(const QueuedRequest& request, const action::Ping&) {
    co_await settle(request);
    co_return Done{};
  }

  asio::awaitable<Done> act(const QueuedRequest& request, const action::Close&) {
    co_await settle(request);
    co_return Done{};
  }

  // "stream", "quality" and "doctor" are carried out by the session itself, never queued.
  template <class Other>
  asio::awaitable<Done> act(const QueuedRequest&, const Other&) {
    co_return Done{Error("this operation is not queued")};
  }

  static asio::awaitable<void> settle(const QueuedRequest& request) {
    if (!request.settled) co_return;
    rt::WatchReceiver<bool> settled = *request.settled;
    while (!settled.borrow_and_update()) {
      if (!co_await settled.changed()) co_return;
    }
  }

  Worker& w_;
  rt::WatchReceiver<std::uint64_t> readies_;
  std::chrono::steady_clock::time_point restart_deadline_;
  std::uint64_t last_input_ = 0;
};

}  // namespace

asio::awaitable<std::optional<Error>> run_requests(Worker worker) {
  Actions actions(worker);
  rt::Select<void, std::optional<QueuedRequest>> next(rt::Losers::kAbandon);
  for (;;) {
    auto ready = co_await next.wait([&] { return worker.session.closed(); },
                                    [&] { return worker.queue.recv(); });
    if (ready.index() == 0) co_return std::nullopt;
    std::optional<QueuedRequest> request = std::get<1>(std::move(ready));
    if (!request) co_return std::nullopt;
    bool close = std::holds_alternative<action::Close>(request->action);

    Done done;
    rt::Select<void, Done> work(rt::Losers::kAbandon);
    try {
      auto finished = co_await work.wait(
          [&] { return worker.session.closed(); },
          [&] { return rt::within(actions.perform(*request), kActionTimeLimit); });
      if (finished.index() == 0) co_return std::nullopt;
      done = std::get<1>(std::move(finished));
    } catch (const boost::system::system_error& e) {
      if (e.code() != asio::error::timed_out) throw;
      Error error("ordered operation timed out; outcome unknown");
      close_own(worker, error);
      co_return error;
    }
    if (done.unknown) {
      close_own(worker, done.unknown);
      co_return std::move(*done.unknown);
    }
    if (!done.result.ok()) {
      diagnostics::failure("control", "Remote operation failed.", done.result.error());
    }
    if (auto e =
            co_await reply(worker.session, worker.channel, request->id, std::move(done.result))) {
      co_return e;
    }
    if (close) {
      close_own(worker, std::nullopt);
      co_return std::nullopt;
    }
  }
}

}  // namespace vornalith::client::session
