// The cloud's answers that the client programs read: who a token belongs to (`Me`), a newly minted
// token (`Minted`) and the start of a device sign-in (`DeviceAuthorization`, RFC 8628 3.2).
//
// Read with the JSON core: unknown keys are ignored, a repeated or missing required key and a value
// of the wrong type are errors; the array form in field order is accepted too.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "proto/json/codec.hpp"

namespace vornalith {

// The answer of GET /api/me.
struct Me {
  // "desktop" or "controller".
  std::optional<std::string> kind;
  std::optional<std::string> name;
  bool oidc = false;
  bool user_account = false;

  friend bool operator==(const Me&, const Me&) = default;
};

struct Minted {
  std::string token;
  std::string name;

  friend bool operator==(const Minted&, const Minted&) = default;
};

struct DeviceAuthorization {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::optional<std::string> verification_uri_complete;
  std::optional<std::uint64_t> interval;
  std::uint64_t expires_in = 0;

  friend bool operator==(const DeviceAuthorization&, const DeviceAuthorization&) = default;
};

template <>
struct json::Codec<Me> : json::Record<Me> {
  static constexpr std::string_view kExpecting = "struct Me";
  static constexpr json::Field kFields[] = {
      json::field<&Me::kind>("kind"),
      json::field<&Me::name>("name"),
      json::field<&Me::oidc>("oidc", json::kDefault),
      json::field<&Me::user_account>("user_account", json::kDefault),
  };
};

template <>
struct json::Codec<Minted> : json::Record<Minted> {
  static constexpr std::string_view kExpecting = "struct Minted";
  static constexpr json::Field kFields[] = {
      json::field<&Minted::token>("token"),
      json::field<&Minted::name>("name"),
  };
};

template <>
struct json::Codec<DeviceAuthorization> : json::Record<DeviceAuthorization> {
  static constexpr std::string_view kExpecting = "struct DeviceAuthorization";
  static constexpr json::Field kFields[] = {
      json::field<&DeviceAuthorization::device_code>("device_code"),
      json::field<&DeviceAuthorization::user_code>("user_code"),
      json::field<&DeviceAuthorization::verification_uri>("verification_uri"),
      json::field<&DeviceAuthorization::verification_uri_complete>("verification_uri_complete"),
      json::field<&DeviceAuthorization::interval>("interval"),
      json::field<&DeviceAuthorization::expires_in>("expires_in"),
  };
};

}  // namespace vornalith
