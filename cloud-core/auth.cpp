#include "cloud-core/auth.hpp"

namespace vornalith::cloud::api {

namespace {

constexpr std::string_view kBearerPrefix = "Bearer ";

bool visible_ascii_only(std::string_view value) {
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 0x20 || u > 0x7E)) return false;
  }
  return true;
}

std::string_view trim_cookie_piece(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

Result<std::string> secret(const PublicUrl& url, const Headers& headers) {
  if (const std::string* auth = headers.find("Authorization")) {
    if (auth->size() >= kBearerPrefix.size() && visible_ascii_only(*auth) &&
        auth->starts_with(kBearerPrefix)) {
      return auth->substr(kBearerPrefix.size());
    }
  }
  auto cookie = read_cookie(headers, cookie_name(url, kTokenCookie));
  if (!cookie) return Error(401, "sign in first");
  // A browser attaches the cookie to requests that pages of other sites make; the Origin header
  // it sends with them is the one thing that tells those apart.
  if (const std::string* origin = headers.find("Origin"); origin && *origin != url.origin()) {
    return Error(403, "cross-origin request");
  }
  return std::move(*cookie);
}

std::string cookie_name(const PublicUrl& url, std::string_view name) {
  std::string out;
  if (url.https()) out = kHostPrefix;
  out += name;
  return out;
}

std::optional<std::string> read_cookie(const Headers& headers, std::string_view wire_name) {
  std::string prefix(wire_name);
  prefix += '=';
  for (std::string_view value : headers.all("Cookie")) {
    if (!visible_ascii_only(value)) continue;
    while (true) {
      const auto semi = value.find(';');
      std::string_view piece = trim_cookie_piece(value.substr(0, semi));
      if (piece.starts_with(prefix)) return std::string(piece.substr(prefix.size()));
      if (semi == std::string_view::npos) break;
      value.remove_prefix(semi + 1);
    }
  }
  return std::nullopt;
}

void set_cookie(const PublicUrl& url, Headers& headers, std::string_view name,
                std::string_view value, std::int64_t max_age, std::string_view same_site) {
  std::string text = cookie_name(url, name);
  text += '=';
  text += value;
  text += "; Path=/; HttpOnly; SameSite=";
  text += same_site;
  text += "; Max-Age=";
  text += std::to_string(max_age);
  if (url.https()) text += "; Secure";
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && u != '\t') || u == 0x7F) return;
  }
  headers.add("Set-Cookie", std::move(text));
}

void set_token_cookie(const PublicUrl& url, Headers& headers, std::string_view token,
                      std::int64_t max_age) {
  set_cookie(url, headers, kTokenCookie, token, max_age, "Strict");
}

Result<Done> require(const Token& token, Scope scope) {
  if (token.has(scope)) return Done{};
  return Error(403, "needs the " + std::string(vornalith::name(scope)) + " scope");
}

Result<Done> controller(const Token& token) {
  if (token.kind == Kind::controller) return Done{};
  return Error(403, "desktops cannot do this");
}

Response signed_out(bool has_provider, const Error& error) {
  json::Value::Object body;
  body.emplace("error", json::Value(error.message()));
  body.emplace("oidc", json::Value(has_provider));
  return json(error.status(), json::Value(std::move(body)));
}

}  // namespace vornalith::cloud::api
