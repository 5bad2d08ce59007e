// The cloud's client of its sign-in provider: an OpenID Connect issuer, or WorkOS AuthKit.
//
// `Oidc` finds the provider's endpoints (discovery, checked against the configured issuer and
// cached for the life of the process), makes the provider calls the sign-in routes need (the
// authorization-code exchange, the device authorization, the device-code exchange), reads who
// signed in and turns that person into a `Grant`. Every provider failure is an `api::Error` with
// status 502 and a message that begins "sign-in provider: ". Every call goes through `Http`.
//
// Browser sign-ins hand out states and verifiers that "/callback" can check without storing them,
// and that it takes once (see SignInStates).
//
// Thread-safety: one `Oidc` is shared by every request task. The provider cache and the spent
// sign-in states each have their own mutex, held only to read or replace them, never across a call
// to the provider.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cloud-core/api.hpp"
#include "cloud-core/form_url.hpp"
#include "cloud-core/http.hpp"
#include "cloud-core/services.hpp"
#include "cloud-core/sign_in_state.hpp"
#include "cloud-core/token_store.hpp"
#include "proto/json/codec.hpp"
#include "proto/records.hpp"

namespace vornalith::cloud {

// The provider document: the issuer's discovery document, or AuthKit's fixed endpoints.
struct Provider {
  std::string issuer;
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::string userinfo_endpoint;
  // None: the provider has no device flow.
  std::optional<std::string> device_authorization_endpoint;
};

// Who signed in. `sub` may arrive as `id`; only the JSON value true in `email_verified` counts.
struct User {
  std::string sub;
  std::optional<std::string> email;
  json::Value email_verified;
};

// A token endpoint answer, as far as it is read.
struct Tokens {
  std::string access_token;
};

// WorkOS's authenticate answer.
struct Authentication {
  User user;
};

// Where "/login" sends the browser, and the `vl_state` cookie value that goes with it.
struct LoginRedirect {
  std::string location;
  std::string state_cookie;
};

// What one poll of a device sign-in came to: still waiting (perhaps asked to slow down), or the
// person who approved it.
struct DevicePending {
  bool slow_down = false;
};
using DevicePoll = std::variant<DevicePending, User>;

class Oidc final : public SignInProvider {
 public:
  static constexpr std::string_view kProviderError = "sign-in provider: ";
  // The WorkOS user-management API.
  static constexpr std::string_view kAuthKitApiBase = "https://api.workos.com";
  static constexpr std::string_view kScope = "openid email";

  // The OpenID Connect form: trailing "/" characters leave the issuer.
  Oidc(std::string issuer, std::string client_id, std::optional<std::string> client_secret,
       std::shared_ptr<Http> http);
  // The AuthKit form: a public client (PKCE, no secret) whose endpoints lie under `api_base`.
  static std::unique_ptr<Oidc> authkit(std::string client_id, std::shared_ptr<Http> http,
                                       std::string api_base = std::string(kAuthKitApiBase));

  Oidc(const Oidc&) = delete;
  Oidc& operator=(const Oidc&) = delete;

  [[nodiscard]] std::string_view issuer() const override { return issuer_; }
  [[nodiscard]] const std::string& client_id() const { return client_id_; }
  [[nodiscard]] bool is_authkit() const { return authkit_; }

  boost::asio::awaitable<api::Result<std::shared_ptr<const Provider>>> provider();
  // POSTs the form ("client_id" first, then `pairs`) with the client's credentials; the answer
  // whatever its status.
  boost::asio::awaitable<api::Result<OutboundResponse>> post(std::string url, form::Pairs pairs);
  // Who signed in, from a token endpoint answer (userinfo, or AuthKit's `user`).
  boost::asio::awaitable<api::Result<User>> user(OutboundResponse token_answer,
                                                 const Provider& provider);
  [[nodiscard]] Grant grant(const User& user, Kind kind, std::string name,
                            std::vector<Scope> scopes, std::optional<int64_t> lifetime) const;

  // Browser sign-in. `callback_url` is "/callback" on the cloud's origin; `now` the core's clock.
  boost::asio::awaitable<api::Result<LoginRedirect>> login(std::string callback_url, int64_t now);
  // The callback's query and `vl_state` cookie (empty when absent) to the person who signed in.
  boost::asio::awaitable<api::Result<User>> callback(std::string query, std::string state_cookie,
                                                     std::string callback_url, int64_t now);

  // Device sign-in: the provider's device authorization answer, and one poll of the device code.
  boost::asio::awaitable<api::Result<json::Value>> device();
  boost::asio::awaitable<api::Result<DevicePoll>> device_token(std::string device_code);

 private:
  struct AuthKitForm {};
  Oidc(AuthKitForm, std::string client_id, std::shared_ptr<Http> http, std::string api_base);

  boost::asio::awaitable<api::Result<OutboundResponse>> send(OutboundRequest request);

  std::string issuer_;
  std::string client_id_;
  std::optional<std::string> client_secret_;
  std::shared_ptr<Http> http_;
  bool authkit_ = false;
  std::string api_base_;
  std::mutex cache_mutex_;
  std::shared_ptr<const Provider> cache_;
  SignInStates states_;
};

namespace oidc {

// 502 "sign-in provider: {text}".
[[nodiscard]] api::Error provider_error(std::string_view text);
// The answer unchanged when its status is 2xx, else 502 with the provider's "message" or
// "error_description", or the status and its reason phrase.
[[nodiscard]] api::Result<OutboundResponse> succeeded(OutboundResponse answer);

// The answer's whole body read as T (a record, or json::Value); 502 with the reader's text.
template <class T>
[[nodiscard]] api::Result<T> parse(const OutboundResponse& answer) {
  auto read = json::from_text<T>(answer.body);
  if (!read.ok()) return provider_error(read.error().text());
  return std::move(read).value();
}

}  // namespace oidc

}  // namespace vornalith::cloud

namespace vornalith {

template <>
struct json::Codec<cloud::Provider> : json::Record<cloud::Provider> {
  static constexpr std::string_view kExpecting = "struct Provider";
  static constexpr json::Field kFields[] = {
      json::field<&cloud::Provider::issuer>("issuer"),
      json::field<&cloud::Provider::authorization_endpoint>("authorization_endpoint"),
      json::field<&cloud::Provider::token_endpoint>("token_endpoint"),
      json::field<&cloud::Provider::userinfo_endpoint>("userinfo_endpoint"),
      json::field<&cloud::Provider::device_authorization_endpoint>("device_authorization_endpoint",
                                                                   json::kOmitWhenAbsent),
  };
};

template <>
struct json::Codec<cloud::User> {
  static bool read(Source& s, cloud::User& v);
  static void write(Writer& w, const cloud::User& v);
};

template <>
struct json::Codec<cloud::Tokens> : json::Record<cloud::Tokens> {
  static constexpr std::string_view kExpecting = "struct Tokens";
  static constexpr json::Field kFields[] = {
      json::field<&cloud::Tokens::access_token>("access_token"),
  };
};

template <>
struct json::Codec<cloud::Authentication> : json::Record<cloud::Authentication> {
  static constexpr std::string_view kExpecting = "struct Authentication";
  static constexpr json::Field kFields[] = {
      json::field<&cloud::Authentication::user>("user"),
  };
};

}  // namespace vornalith
