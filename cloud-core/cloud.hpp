// `Cloud`: the state of the cloud core that every API request, sign-in request and signalling
// task works on, and the JSON API's entry (`Cloud::api`: a request in, an `Outcome` out).
//
// Ownership: the start-up builds one `Cloud` with `Cloud::create` and shares it, unchanged, with
// every task through the returned shared pointer. No part is replaced afterwards; the store, the
// hub, the relay and the sign-in provider guard what changes inside them with their own locks.
//
// Threads: every member may be called from any number of threads at once. Calls are synchronous:
// they block the calling thread while the store's connection is busy (statements are short and
// serialised by the SQL adapter) and while the hub's lock is held by another caller. None of them
// waits for a network peer, except `sign_in_answer`, a coroutine that suspends (without holding a
// lock) while the sign-in provider answers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "cloud-core/api.hpp"
#include "cloud-core/auth.hpp"
#include "cloud-core/http_message.hpp"
#include "cloud-core/oidc.hpp"
#include "cloud-core/public_url.hpp"
#include "cloud-core/services.hpp"
#include "cloud-core/sql.hpp"
#include "cloud-core/token_store.hpp"

namespace vornalith::cloud {

// A GET /signal whose caller was authenticated: the front completes the WebSocket upgrade and
// runs the signalling connection for this token.
struct Upgrade {
  Token token;
};

// The result of one API request: a finished response, sent unchanged, or an upgrade.
using Outcome = std::variant<Response, Upgrade>;

// The line sink of the core: writes one line (the sink adds the line feed).
using LogSink = std::function<void(std::string_view)>;

inline constexpr std::int64_t kLeaseLimit = 60;                // seconds
inline constexpr std::int64_t kPairingTtlLimit = 315'360'000;  // ten years of 365 days
inline constexpr std::string_view kSessionEnded = "session authorization was revoked or expired";

class Cloud {
 public:
  struct Parts {
    PublicUrl url;
    std::shared_ptr<Sql> sql;
    // Absent on a cloud without sign-in.
    std::shared_ptr<SignInProvider> sign_in;
    // The cloud program always supplies both; a core built without them (in a test of other
    // parts) lists no desktops and ends tokens in the store only.
    std::shared_ptr<Relay> relay;
    std::shared_ptr<HubAccess> hub;
    Clock now;
    LogSink log;
  };

  // Opens the store over the SQL adapter (creating its tables when missing) and keeps the parts.
  // On failure the store's error is returned and nothing is kept.
  static Expected<std::shared_ptr<Cloud>> create(Parts parts);

  // The first administrator of a cloud without sign-in: unless forced, nothing when a valid
  // admin token exists; otherwise a new admin pairing code and the line to print.
  Expected<std::optional<std::string>> bootstrap(bool forced);

  // Answers one API request; never fails (an error becomes its text/plain response).
  Outcome api(Sockets& sockets, Request request);
  // Picks the route by method and path and runs it.
  api::Result<Outcome> route(Sockets& sockets, const Request& request);

  // The caller's valid token, from its bearer or its cookie.
  api::Result<Token> auth(const Request& request);
  // GET /api/me: the caller's identity, or the signed-out answer.
  Response me(const Request& request);
  // POST /api/redeem.
  api::Result<Response> redeem(const Request& request);
  // POST /api/pairings: the new code and its expiry.
  api::Result<PairingCode> pairing(const Request& request);
  // Ends what a token that was just deleted from the store still holds open: its signalling
  // connections (the other sides of its sessions are told "close"), then its relay allocations.
  void end(Sockets& sockets, std::string_view token_id);
  // POST /api/email-updates and the question a sign-out declines.
  api::Result<Done> answer_email_updates(const Token& token, std::string_view question,
                                         bool subscribe);

  // GET "/login", GET "/callback", POST "/api/device" and POST "/api/device/token", which the
  // front hands over whole; never fails (an error becomes its text/plain response). Suspends
  // while the sign-in provider is asked.
  boost::asio::awaitable<Response> sign_in_answer(Sockets& sockets, Request request);
  // Mints the sign-in token of a grant and ends the earlier sign-in tokens it pushed out.
  api::Result<Minted> sign_in(Sockets& sockets, const Grant& grant);

  [[nodiscard]] const PublicUrl& url() const { return url_; }
  [[nodiscard]] Store& store() { return store_; }
  [[nodiscard]] const SignInProvider* sign_in_provider() const { return sign_in_.get(); }
  [[nodiscard]] bool has_sign_in() const { return sign_in_ != nullptr; }
  [[nodiscard]] HubAccess* hub() { return hub_.get(); }
  [[nodiscard]] Relay* relay() { return relay_.get(); }
  [[nodiscard]] std::int64_t now() const { return now_(); }
  void log(std::string_view line) const { log_(line); }

  Cloud(Parts parts, Store store);  // through create()

 private:
  api::Result<Response> lease(const Request& request);
  api::Result<Response> list_tokens(const Request& request);
  api::Result<Response> delete_token(Sockets& sockets, const Request& request);
  api::Result<Response> logout(Sockets& sockets, const Request& request);
  api::Result<Response> email_updates(const Request& request);
  api::Result<Response> desktops(const Request& request);
  // The sign-in routes (sign_in_routes.cpp).
  boost::asio::awaitable<api::Result<Response>> login_answer(Oidc& oidc);
  boost::asio::awaitable<api::Result<Response>> callback_answer(Oidc& oidc, Sockets& sockets,
                                                                const Request& request);
  boost::asio::awaitable<api::Result<Response>> device_answer(Oidc& oidc);
  boost::asio::awaitable<api::Result<Response>> device_token_answer(Oidc& oidc, Sockets& sockets,
                                                                    const Request& request);

  PublicUrl url_;
  std::shared_ptr<SignInProvider> sign_in_;
  std::shared_ptr<Relay> relay_;
  std::shared_ptr<HubAccess> hub_;
  Store store_;
  Clock now_;
  LogSink log_;
};

// The answer that hands a newly minted token to its owner: 200 {"id","kind","name","token"}.
Response minted(const std::string& text, const Token& token);

}  // namespace vornalith::cloud
