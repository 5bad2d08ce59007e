// The core's state and its account operations: who am I, redeeming and creating pairing codes,
// ending a token, and the email-updates question.
#include "cloud-core/cloud.hpp"

#include "cloud-core/api_records.hpp"

namespace vornalith::cloud {

namespace {

json::Value scope_names_json(const std::vector<Scope>& scopes) {
  json::Value::Array out;
  out.reserve(scopes.size());
  for (Scope s : scopes)
    out.emplace_back(vornalith::name(s));
  return json::Value(std::move(out));
}

// Whether the account was made by this provider's sign-in: the issuer, "#", and a subject.
bool is_user_account(const SignInProvider* provider, std::string_view account) {
  if (!provider) return false;
  const std::string_view issuer = provider->issuer();
  return account.size() > issuer.size() && account.starts_with(issuer) &&
         account[issuer.size()] == '#';
}

}  // namespace

Cloud::Cloud(Parts parts, Store store)
    : url_(std::move(parts.url)),
      sign_in_(std::move(parts.sign_in)),
      relay_(std::move(parts.relay)),
      hub_(std::move(parts.hub)),
      store_(std::move(store)),
      now_(std::move(parts.now)),
      log_(std::move(parts.log)) {}

Expected<std::shared_ptr<Cloud>> Cloud::create(Parts parts) {
  auto store = Store::open(parts.sql, parts.now);
  if (!store) return std::move(store).error();
  parts.sql.reset();
  return std::make_shared<Cloud>(std::move(parts), std::move(store).value());
}

Expected<std::optional<std::string>> Cloud::bootstrap(bool forced) {
  if (sign_in_) return std::optional<std::string>{};
  if (!forced) {
    auto has = store_.has_admin();
    if (!has) return std::move(has).error();
    if (*has) return std::optional<std::string>{};
  }
  auto code = store_.pairing(Grant::admin());
  if (!code) return std::move(code).error();
  return std::optional<std::string>("Open " + url_.text() + " and sign in with pairing code " +
                                    code->code + " (valid for 10 minutes).");
}

api::Result<Token> Cloud::auth(const Request& request) {
  auto text = api::secret(url_, request.headers);
  if (!text) return std::move(text).error();
  auto found = store_.verify(*text);
  if (!found) return api::internal(found.error());
  if (!*found) return api::Error(401, "invalid or expired token");
  return std::move(**found);
}

Response Cloud::me(const Request& request) {
  auto token = auth(request);
  if (!token) return api::signed_out(has_sign_in(), token.error());
  json::Value::Object me;
  // No mailing-list client is ever configured, so there is never a question to show.
  me.emplace("email_updates", json::Value(nullptr));
  me.emplace("id", json::Value(token->id));
  me.emplace("kind", json::Value(name(token->kind)));
  me.emplace("name", json::Value(token->name));
  me.emplace("oidc", json::Value(has_sign_in()));
  me.emplace("scopes", scope_names_json(token->scopes));
  me.emplace("user_account", json::Value(is_user_account(sign_in_.get(), token->account)));
  return api::json(200, json::Value(std::move(me)));
}

Response minted(const std::string& text, const Token& token) {
  json::Value::Object body;
  body.emplace("id", json::Value(token.id));
  body.emplace("kind", json::Value(name(token.kind)));
  body.emplace("name", json::Value(token.name));
  body.emplace("token", json::Value(text));
  return api::json(200, json::Value(std::move(body)));
}

api::Result<Response> Cloud::redeem(const Request& request) {
  auto body = api::body<RedeemRequest>(request);
  if (!body) return std::move(body).error();
  auto redeemed = store_.redeem(body->code);
  if (!redeemed) return api::internal(redeemed.error());
  if (!*redeemed) return api::Error(404, "wrong or expired code");
  const Minted& m = **redeemed;
  if (!body->cookie) return minted(m.text, m.token);

  json::Value::Object named;
  named.emplace("name", json::Value(m.token.name));
  Response response = api::json(200, json::Value(std::move(named)));
  const std::int64_t max_age = m.token.expires ? *m.token.expires - now_() : api::kTokenCookieAge;
  api::set_token_cookie(url_, response.headers, m.text, max_age);
  return response;
}

api::Result<PairingCode> Cloud::pairing(const Request& request) {
  auto token = auth(request);
  if (!token) return std::move(token).error();
  if (auto ok = api::require(*token, Scope::kAdmin); !ok) return std::move(ok).error();
  auto body = api::body<PairingRequest>(request);
  if (!body) return std::move(body).error();
  if (body->ttl && (*body->ttl < 1 || *body->ttl > kPairingTtlLimit)) {
    return api::Error(400, "ttl must be between a second and ten years");
  }
  auto name = api::name(std::move(body->name));
  if (!name) return std::move(name).error();
  Grant grant{token->account,          body->kind, std::move(name).value(),
              std::move(body->scopes), body->ttl,  std::nullopt};
  auto code = store_.pairing(grant);
  if (!code) return api::internal(code.error());
  return std::move(code).value();
}

void Cloud::end(Sockets& sockets, std::string_view token_id) {
  // The order matters: connections first, so no session outlives the token's relay allocations.
  if (hub_) hub_->kick(sockets, token_id);
  if (relay_) relay_->revoke(token_id);
}

api::Result<Done> Cloud::answer_email_updates(const Token& token, std::string_view question,
                                              bool subscribe) {
  (void)subscribe;  // would go to the mailing-list service, which this cloud never has
  if (auto ok = api::require(token, Scope::kAdmin); !ok) return std::move(ok).error();
  auto email = store_.email_updates_question(token.account);
  if (!email) return api::internal(email.error());
  const api::Error nothing(409, "there is nothing to answer");
  if (!*email) return nothing;
  if (question_id(token.account, **email) != question) return nothing;
  // Without a mailing-list client the question can't be passed on; it stays asked.
  return nothing;
}

}  // namespace vornalith::cloud
