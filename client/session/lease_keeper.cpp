#include "client/session/lease_keeper.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "proto/json/codec.hpp"
#include "proto/json/value.hpp"
#include "rt/select.hpp"
#include "rt/task_set.hpp"

namespace vornalith::client::session {

namespace asio = boost::asio;

namespace cloud {

asio::awaitable<LeaseOutcome> lease(std::string cloud_url, std::string token,
                                    std::string controller, const rt::Clock& clock,
                                    const peer::cloud::HttpClient& client) {
  const rt::Clock::TimePoint start = clock.now();
  json::Value::Object body;
  body.emplace("controller", json::Value(std::move(controller)));
  peer::cloud::Request request;
  request.method = "POST";
  request.url = peer::cloud::url(cloud_url, "/api/lease");
  request.headers.emplace_back("Authorization", "Bearer " + token);
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = json::to_string(json::Value(std::move(body)));

  auto answer = co_await client.send(std::move(request));
  if (!answer.ok()) co_return answer.error();
  const unsigned status = answer.value().status();
  if (status == 401 || status == 403 || status == 404) co_return Refused{};
  auto checked = peer::cloud::check(std::move(answer).value());
  if (!checked.ok()) co_return checked.error();
  auto read = json::from_value<vornalith::Lease>(checked.value());
  if (!read.ok()) co_return Error(read.error().text());
  const std::uint64_t seconds =
      std::min<std::uint64_t>(read.value().seconds, static_cast<std::uint64_t>(kLeaseCap.count()));
  co_return SessionLease{std::move(read.value().scopes), lease_deadline(start, seconds)};
}

}  // namespace cloud

namespace {

// One renewal attempt: the pause, then the request. Takes copies, since an abandoned attempt may
// outlive the keeper until its request returns.
asio::awaitable<LeaseOutcome> renew(std::string cloud_url, std::string token,
                                    std::string controller, const rt::Clock& clock,
                                    const peer::cloud::HttpClient& client) {
  co_await clock.sleep_until(clock.now() + kRenewPause);
  co_return co_await cloud::lease(std::move(cloud_url), std::move(token), std::move(controller),
                                  clock, client);
}

bool covers(const std::vector<Scope>& granted, const std::vector<Scope>& needed) {
  return std::all_of(needed.begin(), needed.end(), [&](Scope s) {
    return std::find(granted.begin(), granted.end(), s) != granted.end();
  });
}

void end_session(const KeeperArgs& args, std::string_view text) {
  // Closed first: the session may see either the ended WebRTC session or the text, and ends on
  // both the same way.
  if (args.close_session) args.close_session();
  args.published.send(std::string(text));
}

}  // namespace

asio::awaitable<void> keep_lease(KeeperArgs args, const rt::Clock& clock,
                                 const peer::cloud::HttpClient& client) {
  auto executor = co_await asio::this_coro::executor;
  rt::Clock::TimePoint deadline = args.deadline;
  for (;;) {
    // The attempt is a task of its own because an HTTP request cannot be cancelled: when the
    // deadline comes first, the attempt is dropped at once instead of being waited for.
    auto attempt =
        rt::spawn_task(executor, renew(args.cloud_url, args.token, args.controller, clock, client));
    rt::Select<void, LeaseOutcome> select;
    auto ready = co_await select.wait([&] { return clock.sleep_until(deadline); },
                                      [&] { return attempt.join(); });
    if (ready.index() == 0) {
      end_session(args, kLeaseExpired);
      co_return;
    }
    LeaseOutcome outcome = std::get<1>(std::move(ready));
    if (std::holds_alternative<Error>(outcome)) continue;
    auto* granted = std::get_if<SessionLease>(&outcome);
    if (!granted || !covers(granted->scopes, args.scopes)) {
      end_session(args, kLeaseRevoked);
      co_return;
    }
    deadline = granted->deadline;
    args.published.send(std::move(*granted));
  }
}

}  // namespace vornalith::client::session
