#include "cloud-core/sign_in_routes.hpp"

#include <utility>

#include "cloud-core/auth.hpp"
#include "cloud-core/cloud.hpp"
#include "cloud-core/oidc.hpp"

namespace vornalith::cloud {

namespace asio = boost::asio;

namespace oidc {

api::Result<std::string> callback_url(const PublicUrl& url) {
  if (url.origin().empty()) return api::Error(500, "the cloud's URL has no origin");
  return url.origin() + "/callback";
}

Response signed_in(const PublicUrl& url, std::string_view token_text) {
  Response response = api::redirect("/");
  api::set_cookie(url, response.headers, api::kStateCookie, "", 0, "Lax");
  api::set_cookie(url, response.headers, api::kTokenCookie, token_text, kBrowserTokenLifetime,
                  "Strict");
  return response;
}

}  // namespace oidc

namespace {

const std::vector<Scope> kBrowserScopes = {Scope::kView, Scope::kControl, Scope::kShell,
                                           Scope::kAdmin};
const std::vector<Scope> kDeviceScopes = {Scope::kView, Scope::kControl, Scope::kShell};

std::string_view query_of(std::string_view target) {
  std::size_t question = target.find('?');
  if (question == std::string_view::npos) return {};
  return target.substr(question + 1, target.find('#', question) - question - 1);
}

}  // namespace

api::Result<Minted> Cloud::sign_in(Sockets& sockets, const Grant& grant) {
  auto signed_in = store_.sign_in(grant);
  if (!signed_in) return api::internal(signed_in.error());
  for (const auto& id : signed_in->evicted)
    end(sockets, id);
  return Minted{std::move(signed_in->text), std::move(signed_in->token)};
}

asio::awaitable<api::Result<Response>> Cloud::login_answer(Oidc& oidc) {
  auto callback = oidc::callback_url(url_);
  if (!callback) co_return std::move(callback).error();
  auto login = co_await oidc.login(std::move(callback).value(), now());
  if (!login) co_return std::move(login).error();
  Response response = api::redirect(login->location);
  api::set_cookie(url_, response.headers, api::kStateCookie, login->state_cookie,
                  oidc::kStateCookieAge, "Lax");
  co_return response;
}

asio::awaitable<api::Result<Response>> Cloud::callback_answer(Oidc& oidc, Sockets& sockets,
                                                              const Request& request) {
  std::string cookie =
      api::read_cookie(request.headers, api::cookie_name(url_, api::kStateCookie)).value_or("");
  auto callback = oidc::callback_url(url_);
  if (!callback) co_return std::move(callback).error();
  auto user = co_await oidc.callback(std::string(query_of(request.target)), std::move(cookie),
                                     std::move(callback).value(), now());
  if (!user) co_return std::move(user).error();
  Grant grant = oidc.grant(*user, Kind::controller, std::string(oidc::kBrowserTokenName),
                           kBrowserScopes, oidc::kBrowserTokenLifetime);
  auto minted = sign_in(sockets, grant);
  if (!minted) co_return std::move(minted).error();
  co_return oidc::signed_in(url_, minted->text);
}

asio::awaitable<api::Result<Response>> Cloud::device_answer(Oidc& oidc) {
  auto started = co_await oidc.device();
  if (!started) co_return std::move(started).error();
  co_return api::json(200, *started);
}

asio::awaitable<api::Result<Response>> Cloud::device_token_answer(Oidc& oidc, Sockets& sockets,
                                                                  const Request& request) {
  auto body = api::body<DeviceToken>(request);
  if (!body) co_return std::move(body).error();
  auto name = api::name(body->name);
  if (!name) co_return std::move(name).error();
  auto poll = co_await oidc.device_token(body->device_code);
  if (!poll) co_return std::move(poll).error();
  if (auto* pending = std::get_if<DevicePending>(&*poll)) {
    json::Value::Object answer;
    answer.emplace("pending", json::Value(true));
    if (pending->slow_down) answer.emplace("slow_down", json::Value(true));
    co_return api::json(200, json::Value(std::move(answer)));
  }
  Grant grant = oidc.grant(std::get<User>(*poll), body->kind, std::move(name).value(),
                           kDeviceScopes, std::nullopt);
  auto minted = sign_in(sockets, grant);
  if (!minted) co_return std::move(minted).error();
  co_return cloud::minted(minted->text, minted->token);
}

asio::awaitable<Response> Cloud::sign_in_answer(Sockets& sockets, Request request) {
  // The start-up's provider is always an Oidc; any other kind offers no sign-in routes.
  auto* oidc = dynamic_cast<Oidc*>(sign_in_.get());
  if (!oidc) co_return api::Error(404, "sign-in is not configured").response();
  std::string_view path = request.path();
  api::Result<Response> answer = api::Error(500, "no answer");
  try {
    if (path == "/login") {
      answer = co_await login_answer(*oidc);
    } else if (path == "/callback") {
      answer = co_await callback_answer(*oidc, sockets, request);
    } else if (path == "/api/device") {
      answer = co_await device_answer(*oidc);
    } else {
      answer = co_await device_token_answer(*oidc, sockets, request);
    }
  } catch (const std::exception& e) {
    // No randomness for the state or the token, no memory: still an answer.
    answer = api::Error(500, e.what());
  }
  if (!answer) co_return answer.error().response();
  co_return std::move(answer).value();
}

}  // namespace vornalith::cloud
