// The API's dispatch: one route per method and path, each running its checks in a fixed order.
#include <algorithm>
#include <exception>
#include <limits>

#include "cloud-core/api_records.hpp"
#include "cloud-core/cloud.hpp"

namespace vornalith::cloud {

namespace {

constexpr std::string_view kTokensPrefix = "/api/tokens/";

api::Error route_not_found() {
  return api::Error(404, "not found");
}

std::int64_t lease_seconds_until(std::int64_t end, std::int64_t now) {
  std::int64_t left = 0;
  if (__builtin_sub_overflow(end, now, &left)) {
    return end < now ? std::numeric_limits<std::int64_t>::min()
                     : std::numeric_limits<std::int64_t>::max();
  }
  return left;
}

}  // namespace

Outcome Cloud::api(Sockets& sockets, Request request) {
  if (request.method == "HEAD") {
    Request get{"GET", std::move(request.target), std::move(request.headers), {}};
    Outcome outcome = api(sockets, std::move(get));
    if (std::holds_alternative<Upgrade>(outcome)) {
      return api::Error(400, "signal over GET").response();
    }
    std::get<Response>(outcome).body.clear();
    return outcome;
  }
  try {
    auto routed = route(sockets, request);
    if (!routed) return routed.error().response();
    return std::move(routed).value();
  } catch (const std::exception& e) {
    // A route that could not finish its answer (no randomness, no memory) still answers.
    return api::Error(500, e.what()).response();
  }
}

api::Result<Outcome> Cloud::route(Sockets& sockets, const Request& request) {
  const std::string_view method = request.method;
  const std::string_view path = request.path();
  if (method == "GET") {
    if (path == "/signal") {
      auto token = auth(request);
      if (!token) return std::move(token).error();
      return Outcome(Upgrade{std::move(token).value()});
    }
    if (path == "/api/me") return Outcome(me(request));
    if (path == "/api/tokens") {
      auto r = list_tokens(request);
      if (!r) return std::move(r).error();
      return Outcome(std::move(r).value());
    }
    if (path == "/api/desktops") {
      auto r = desktops(request);
      if (!r) return std::move(r).error();
      return Outcome(std::move(r).value());
    }
    return route_not_found();
  }
  if (method == "POST") {
    api::Result<Response> r = route_not_found();
    if (path == "/api/lease") {
      r = lease(request);
    } else if (path == "/api/redeem") {
      r = redeem(request);
    } else if (path == "/api/logout") {
      r = logout(sockets, request);
    } else if (path == "/api/pairings") {
      auto code = pairing(request);
      if (!code) return std::move(code).error();
      json::Value::Object body;
      body.emplace("code", json::Value(code->code));
      body.emplace("expires", json::Value(code->expires));
      r = api::json(200, json::Value(std::move(body)));
    } else if (path == "/api/email-updates") {
      r = email_updates(request);
    }
    if (!r) return std::move(r).error();
    return Outcome(std::move(r).value());
  }
  if (method == "DELETE" && path.starts_with(kTokensPrefix)) {
    auto r = delete_token(sockets, request);
    if (!r) return std::move(r).error();
    return Outcome(std::move(r).value());
  }
  return route_not_found();
}

api::Result<Response> Cloud::desktops(const Request& request) {
  auto token = auth(request);
  if (!token) return std::move(token).error();
  if (auto ok = api::controller(*token); !ok) return std::move(ok).error();
  return api::json(200, hub_ ? hub_->desktops(token->account) : std::vector<Desktop>{});
}

api::Result<Response> Cloud::lease(const Request& request) {
  auto caller = auth(request);
  if (!caller) return std::move(caller).error();
  if (caller->kind != Kind::desktop) {
    return api::Error(403, "only desktops renew session leases");
  }
  auto body = api::body<LeaseRequest>(request);
  if (!body) return std::move(body).error();
  auto found = store_.token(caller->account, body->controller);
  if (!found) return api::internal(found.error());
  if (!*found || (*found)->kind == Kind::desktop) {
    return api::Error(403, std::string(kSessionEnded));
  }
  const Token& controller = **found;

  // Never longer than a minute, nor beyond the end of either token.
  std::int64_t seconds = kLeaseLimit;
  if (caller->expires || controller.expires) {
    const std::int64_t first_end = caller->expires ? *caller->expires : *controller.expires;
    seconds = std::min(lease_seconds_until(first_end, now_()), kLeaseLimit);
    if (caller->expires && controller.expires) {
      seconds = std::min(seconds, lease_seconds_until(*controller.expires, now_()));
    }
  }
  if (seconds <= 0) return api::Error(403, "session authorization expired");
  return api::json(200, Lease{static_cast<std::uint64_t>(seconds), controller.scopes});
}

api::Result<Response> Cloud::list_tokens(const Request& request) {
  auto token = auth(request);
  if (!token) return std::move(token).error();
  if (auto ok = api::require(*token, Scope::kAdmin); !ok) return std::move(ok).error();
  auto tokens = store_.tokens(token->account);
  if (!tokens) return api::internal(tokens.error());
  return api::json(200, *tokens);
}

api::Result<Response> Cloud::delete_token(Sockets& sockets, const Request& request) {
  auto token = auth(request);
  if (!token) return std::move(token).error();
  if (auto ok = api::require(*token, Scope::kAdmin); !ok) return std::move(ok).error();
  std::string_view id = request.path();
  while (id.starts_with(kTokensPrefix))
    id.remove_prefix(kTokensPrefix.size());
  auto deleted = store_.revoke(token->account, id);
  if (!deleted) return api::internal(deleted.error());
  if (!*deleted) return api::Error(404, "no such token");
  end(sockets, id);
  return api::status(204);
}

api::Result<Response> Cloud::logout(Sockets& sockets, const Request& request) {
  auto token = auth(request);
  if (!token) return std::move(token).error();
  if (!request.body.empty()) {
    auto body = api::body<std::optional<Logout>>(request);
    if (!body) return std::move(body).error();
    if (*body && (*body)->decline_email_updates) {
      // A sign-out goes ahead whatever the answer met.
      (void)answer_email_updates(*token, *(*body)->decline_email_updates, false);
    }
  }
  auto deleted = store_.revoke(token->account, token->id);
  if (!deleted) return api::internal(deleted.error());
  end(sockets, token->id);
  Response response = api::status(204);
  api::set_cookie(url_, response.headers, api::kTokenCookie, "", 0, "Strict");
  return response;
}

api::Result<Response> Cloud::email_updates(const Request& request) {
  auto token = auth(request);
  if (!token) return std::move(token).error();
  auto answer = api::body<Answer>(request);
  if (!answer) return std::move(answer).error();
  auto done = answer_email_updates(*token, answer->question, answer->subscribe);
  if (!done) return std::move(done).error();
  return api::status(204);
}

}  // namespace vornalith::cloud
