// Finding the caller's token text (bearer or cookie, with the cookie's origin check), the cloud's
// cookies, and the kind and scope checks of the routes. Synchronous and stateless.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cloud-core/api.hpp"
#include "cloud-core/http_message.hpp"
#include "cloud-core/public_url.hpp"
#include "cloud-core/token_store.hpp"

namespace vornalith::cloud::api {

inline constexpr std::string_view kTokenCookie = "vl_token";
inline constexpr std::string_view kStateCookie = "vl_state";
inline constexpr std::string_view kHostPrefix = "__Host-";
inline constexpr std::int64_t kTokenCookieAge = 7'776'000;  // 90 days

// The presented token text: an "Authorization: Bearer " header first; otherwise the token cookie,
// which is refused (403 "cross-origin request") when an Origin header names another origin than
// the cloud's. Neither: 401 "sign in first".
Result<std::string> secret(const PublicUrl& url, const Headers& headers);

// "__Host-" and the name on an https cloud, else the name.
std::string cookie_name(const PublicUrl& url, std::string_view name);

// The value of the first piece "{wire_name}=..." over all Cookie headers, in order. A header that
// holds a byte outside visible ASCII (tab allowed) is skipped whole.
std::optional<std::string> read_cookie(const Headers& headers, std::string_view wire_name);

// Appends "Set-Cookie: {name}={value}; Path=/; HttpOnly; SameSite={same_site}; Max-Age={age}"
// and "; Secure" on an https cloud. A text that would hold a control byte adds nothing.
void set_cookie(const PublicUrl& url, Headers& headers, std::string_view name,
                std::string_view value, std::int64_t max_age, std::string_view same_site);
void set_token_cookie(const PublicUrl& url, Headers& headers, std::string_view token,
                      std::int64_t max_age);

// 403 "needs the {scope} scope" unless the token holds it.
Result<Done> require(const Token& token, Scope scope);
// 403 "desktops cannot do this" for a desktop token.
Result<Done> controller(const Token& token);

// The answer of GET /api/me to a caller who is not signed in: the error's status and
// {"error": message, "oidc": has_provider}.
Response signed_out(bool has_provider, const Error& error);

}  // namespace vornalith::cloud::api
