// The sign-in routes' own pieces: the device-token request, the callback URL and the answer that
// leaves a browser signed in. The routes themselves are `Cloud::sign_in_answer` and
// `Cloud::sign_in` (cloud.hpp), implemented in sign_in_routes.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "cloud-core/api.hpp"
#include "cloud-core/http_message.hpp"
#include "cloud-core/public_url.hpp"
#include "cloud-core/token_store.hpp"
#include "proto/json/codec.hpp"

namespace vornalith::cloud {

// The body of POST /api/device/token.
struct DeviceToken {
  std::string device_code;
  Kind kind = Kind::controller;
  std::string name;
};

namespace oidc {

inline constexpr std::int64_t kStateCookieAge = 600;
inline constexpr std::int64_t kBrowserTokenLifetime = 7'776'000;  // 90 days
inline constexpr std::string_view kBrowserTokenName = "browser";

// "/callback" on the cloud's own origin (its path, query and fragment replaced).
[[nodiscard]] api::Result<std::string> callback_url(const PublicUrl& url);
// 303 to "/" that clears the state cookie and sets the token cookie.
[[nodiscard]] Response signed_in(const PublicUrl& url, std::string_view token_text);

}  // namespace oidc

}  // namespace vornalith::cloud

namespace vornalith {

template <>
struct json::Codec<cloud::DeviceToken> : json::Record<cloud::DeviceToken> {
  static constexpr std::string_view kExpecting = "struct DeviceToken";
  static constexpr json::Field kFields[] = {
      json::field<&cloud::DeviceToken::device_code>("device_code"),
      json::field<&cloud::DeviceToken::kind>("kind"),
      json::field<&cloud::DeviceToken::name>("name"),
  };
};

}  // namespace vornalith
