#include "cloud-core/oidc.hpp"

#include <utility>

#include <boost/beast/http/status.hpp>

namespace vornalith::cloud {

namespace asio = boost::asio;

namespace {

// The generic reading of a user record; `sub` and `id` are one field under two names.
struct OidcUserFields {
  std::optional<std::string> sub;
  std::optional<std::string> id;
  std::optional<std::string> email;
  json::Value email_verified;
};

std::string without_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/')
    text.remove_suffix(1);
  return std::string(text);
}

std::string status_with_reason(uint16_t status) {
  namespace http = boost::beast::http;
  std::string text = std::to_string(status);
  auto known = http::int_to_status(status);
  if (known != http::status::unknown) {
    text += ' ';
    text += std::string_view(http::obsolete_reason(known));
  }
  return text;
}

}  // namespace

}  // namespace vornalith::cloud

namespace vornalith {

template <>
struct json::Codec<cloud::OidcUserFields> : json::Record<cloud::OidcUserFields> {
  static constexpr std::string_view kExpecting = "struct User";
  static constexpr json::Field kFields[] = {
      json::field<&cloud::OidcUserFields::sub>("sub"),
      json::field<&cloud::OidcUserFields::id>("id"),
      json::field<&cloud::OidcUserFields::email>("email"),
      json::field<&cloud::OidcUserFields::email_verified>("email_verified", json::kDefault),
  };
};

bool json::Codec<cloud::User>::read(Source& s, cloud::User& v) {
  cloud::OidcUserFields fields;
  if (!Codec<cloud::OidcUserFields>::read(s, fields)) return false;
  if (fields.sub && fields.id) return s.fail(duplicate_field("sub"));
  if (!fields.sub && !fields.id) return s.fail(missing_field("sub"));
  v.sub = fields.sub ? std::move(*fields.sub) : std::move(*fields.id);
  v.email = std::move(fields.email);
  v.email_verified = std::move(fields.email_verified);
  return true;
}

void json::Codec<cloud::User>::write(Writer& w, const cloud::User& v) {
  w.begin_object();
  w.key("sub");
  w.string(v.sub);
  w.key("email");
  Codec<std::optional<std::string>>::write(w, v.email);
  w.key("email_verified");
  write_value(w, v.email_verified);
  w.end_object();
}

}  // namespace vornalith

namespace vornalith::cloud {

namespace oidc {

api::Error provider_error(std::string_view text) {
  return api::Error(502, std::string(Oidc::kProviderError) + std::string(text));
}

api::Result<OutboundResponse> succeeded(OutboundResponse answer) {
  if (answer.status >= 200 && answer.status <= 299) return answer;
  std::string message = status_with_reason(answer.status);
  auto body = json::parse(answer.body);
  if (body.ok()) {
    const json::Value* member = body.value().find("message");
    if (!member) member = body.value().find("error_description");
    if (member && member->kind() == json::Value::Kind::string) message = member->string();
  }
  return provider_error(message);
}

}  // namespace oidc

Oidc::Oidc(std::string issuer, std::string client_id, std::optional<std::string> client_secret,
           std::shared_ptr<Http> http)
    : issuer_(without_trailing_slashes(issuer)),
      client_id_(std::move(client_id)),
      client_secret_(std::move(client_secret)),
      http_(std::move(http)) {}

Oidc::Oidc(AuthKitForm, std::string client_id, std::shared_ptr<Http> http, std::string api_base)
    : issuer_("workos:" + client_id),
      client_id_(std::move(client_id)),
      http_(std::move(http)),
      authkit_(true),
      api_base_(without_trailing_slashes(api_base)) {}

std::unique_ptr<Oidc> Oidc::authkit(std::string client_id, std::shared_ptr<Http> http,
                                    std::string api_base) {
  return std::unique_ptr<Oidc>(
      new Oidc(AuthKitForm{}, std::move(client_id), std::move(http), std::move(api_base)));
}

asio::awaitable<api::Result<OutboundResponse>> Oidc::send(OutboundRequest request) {
  HttpResult result = co_await http_->send(std::move(request));
  if (auto* failure = std::get_if<HttpFailure>(&result)) {
    co_return oidc::provider_error(failure->message);
  }
  co_return std::get<OutboundResponse>(std::move(result));
}

asio::awaitable<api::Result<std::shared_ptr<const Provider>>> Oidc::provider() {
  if (authkit_) {
    co_return std::make_shared<const Provider>(
        Provider{issuer_, api_base_ + "/user_management/authorize",
                 api_base_ + "/user_management/authenticate", std::string(),
                 api_base_ + "/user_management/authorize/device"});
  }
  {
    std::lock_guard lock(cache_mutex_);
    if (cache_) co_return cache_;
  }
  OutboundRequest discovery;
  discovery.url = issuer_ + "/.well-known/openid-configuration";
  auto answer = co_await send(std::move(discovery));
  if (!answer) co_return std::move(answer).error();
  auto ok = oidc::succeeded(std::move(answer).value());
  if (!ok) co_return std::move(ok).error();
  auto document = oidc::parse<Provider>(ok.value());
  if (!document) co_return std::move(document).error();
  if (without_trailing_slashes(document->issuer) != issuer_) {
    co_return oidc::provider_error("discovery names issuer " + document->issuer);
  }
  auto shared = std::make_shared<const Provider>(std::move(document).value());
  {
    std::lock_guard lock(cache_mutex_);
    cache_ = shared;
  }
  co_return shared;
}

asio::awaitable<api::Result<OutboundResponse>> Oidc::post(std::string url, form::Pairs pairs) {
  form::Pairs all;
  all.reserve(pairs.size() + 1);
  all.emplace_back("client_id", client_id_);
  for (auto& pair : pairs)
    all.push_back(std::move(pair));
  OutboundRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  request.body = form::encode(all);
  if (client_secret_) {
    // RFC 6749 2.3.1; the client id stays in the form as well.
    request.headers.emplace_back("Authorization",
                                 form::basic_credentials(client_id_, *client_secret_));
  }
  co_return co_await send(std::move(request));
}

asio::awaitable<api::Result<User>> Oidc::user(OutboundResponse token_answer,
                                              const Provider& provider) {
  auto ok = oidc::succeeded(std::move(token_answer));
  if (!ok) co_return std::move(ok).error();
  if (authkit_) {
    auto authentication = oidc::parse<Authentication>(ok.value());
    if (!authentication) co_return std::move(authentication).error();
    co_return std::move(authentication->user);
  }
  auto tokens = oidc::parse<Tokens>(ok.value());
  if (!tokens) co_return std::move(tokens).error();
  // Built before the co_await: GCC 12 cannot initialise it from literals inside a coroutine's
  // suspension expression.
  OutboundRequest request;
  request.url = provider.userinfo_endpoint;
  request.headers.emplace_back("Authorization", "Bearer " + tokens->access_token);
  auto answer = co_await send(std::move(request));
  if (!answer) co_return std::move(answer).error();
  auto info = oidc::succeeded(std::move(answer).value());
  if (!info) co_return std::move(info).error();
  co_return oidc::parse<User>(info.value());
}

Grant Oidc::grant(const User& user, Kind kind, std::string name, std::vector<Scope> scopes,
                  std::optional<int64_t> lifetime) const {
  Grant grant;
  grant.account = issuer_ + "#" + user.sub;
  grant.kind = kind;
  grant.name = std::move(name);
  grant.scopes = std::move(scopes);
  grant.ttl = lifetime;
  bool verified =
      user.email_verified.kind() == json::Value::Kind::boolean && user.email_verified.boolean();
  if (verified) grant.email = user.email;
  return grant;
}

asio::awaitable<api::Result<LoginRedirect>> Oidc::login(std::string callback_url, int64_t now) {
  auto provider = co_await this->provider();
  if (!provider) co_return std::move(provider).error();
  SignInSecrets secrets = states_.issue(now);
  const std::string& endpoint = provider.value()->authorization_endpoint;
  if (auto fault = form::absolute_url_fault(endpoint)) co_return oidc::provider_error(*fault);
  form::Pairs query = {
      {"client_id", client_id_},         {"redirect_uri", std::move(callback_url)},
      {"response_type", "code"},         {"scope", std::string(kScope)},
      {"state", secrets.state},          {"code_challenge", code_challenge(secrets.verifier)},
      {"code_challenge_method", "S256"},
  };
  if (authkit_) query.emplace_back("provider", "authkit");
  co_return LoginRedirect{form::append_query(endpoint, query), secrets.cookie()};
}

asio::awaitable<api::Result<User>> Oidc::callback(std::string query, std::string state_cookie,
                                                  std::string callback_url, int64_t now) {
  form::Pairs params = form::parse(query);
  auto code = form::find(params, "code");
  if (!code) {
    co_return api::Error(
        403, "sign-in failed: " + form::find(params, "error_description").value_or("denied"));
  }
  std::string state = form::find(params, "state").value_or("");
  std::size_t dot = state_cookie.find('.');
  const api::Error expired(400, "sign-in expired; try again");
  if (dot == std::string::npos || std::string_view(state_cookie).substr(0, dot) != state) {
    co_return expired;
  }
  std::string verifier = state_cookie.substr(dot + 1);
  // Each state finishes one sign-in: a replayed callback, even with the cookie, stops here, and so
  // does a verifier this cloud did not make for the state in the last ten minutes.
  if (!states_.take(state, verifier, now)) co_return expired;

  auto provider = co_await this->provider();
  if (!provider) co_return std::move(provider).error();
  form::Pairs exchange = {{"grant_type", "authorization_code"},
                          {"code", std::move(*code)},
                          {"redirect_uri", std::move(callback_url)},
                          {"code_verifier", std::move(verifier)}};
  auto answer = co_await post(provider.value()->token_endpoint, std::move(exchange));
  if (!answer) co_return std::move(answer).error();
  co_return co_await user(std::move(answer).value(), *provider.value());
}

asio::awaitable<api::Result<json::Value>> Oidc::device() {
  auto provider = co_await this->provider();
  if (!provider) co_return std::move(provider).error();
  const auto& endpoint = provider.value()->device_authorization_endpoint;
  if (!endpoint) {
    co_return api::Error(404, "this cloud's sign-in has no device flow; pair with a code instead");
  }
  form::Pairs start = {{"scope", std::string(kScope)}};
  auto answer = co_await post(*endpoint, std::move(start));
  if (!answer) co_return std::move(answer).error();
  auto ok = oidc::succeeded(std::move(answer).value());
  if (!ok) co_return std::move(ok).error();
  co_return oidc::parse<json::Value>(ok.value());
}

asio::awaitable<api::Result<DevicePoll>> Oidc::device_token(std::string device_code) {
  auto provider = co_await this->provider();
  if (!provider) co_return std::move(provider).error();
  // The token endpoint serves device codes whether or not discovery named a device endpoint.
  form::Pairs poll = {{"grant_type", "urn:ietf:params:oauth:grant-type:device_code"},
                      {"device_code", std::move(device_code)}};
  auto answer = co_await post(provider.value()->token_endpoint, std::move(poll));
  if (!answer) co_return std::move(answer).error();
  if (answer->status >= 200 && answer->status <= 299) {
    auto user = co_await this->user(std::move(answer).value(), *provider.value());
    if (!user) co_return std::move(user).error();
    co_return DevicePoll(std::move(user).value());
  }
  auto body = oidc::parse<json::Value>(answer.value());
  if (!body) co_return std::move(body).error();
  // RFC 8628 3.5.
  const json::Value* error = body->find("error");
  bool is_text = error && error->kind() == json::Value::Kind::string;
  if (is_text && error->string() == "slow_down") co_return DevicePoll(DevicePending{true});
  if (is_text && error->string() == "authorization_pending") {
    co_return DevicePoll(DevicePending{false});
  }
  const json::Value* description = body->find("error_description");
  bool described = description && description->kind() == json::Value::Kind::string;
  co_return api::Error(403, "sign-in failed: " + (described ? description->string() : "denied"));
}

}  // namespace vornalith::cloud
