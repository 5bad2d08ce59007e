// The records the API reads from JSON request bodies. Unknown keys are skipped; a repeated key or
// a missing required one is an error; the array form in key order is accepted too.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cloud-core/token_store.hpp"
#include "proto/json/codec.hpp"
#include "proto/records.hpp"

namespace vornalith::cloud {

// POST /api/lease: the controller token that offered the session.
struct LeaseRequest {
  std::string controller;
};

// POST /api/logout, optional: a question to answer "no" on the way out.
struct Logout {
  std::optional<std::string> decline_email_updates;
};

// POST /api/email-updates.
struct Answer {
  std::string question;
  bool subscribe = false;
};

// POST /api/pairings.
struct PairingRequest {
  Kind kind = Kind::controller;
  std::string name;
  std::vector<Scope> scopes;
  std::optional<std::int64_t> ttl;
};

// POST /api/redeem.
struct RedeemRequest {
  std::string code;
  bool cookie = false;
};

}  // namespace vornalith::cloud

namespace vornalith {

template <>
struct json::Codec<cloud::LeaseRequest> : json::Record<cloud::LeaseRequest> {
  static constexpr std::string_view kExpecting = "struct LeaseRequest";
  static constexpr json::Field kFields[] = {
      json::field<&cloud::LeaseRequest::controller>("controller"),
  };
};

template <>
struct json::Codec<cloud::Logout> : json::Record<cloud::Logout> {
  static constexpr std::string_view kExpecting = "struct Logout";
  static constexpr json::Field kFields[] = {
      json::field<&cloud::Logout::decline_email_updates>("decline_email_updates", json::kDefault),
  };
};

template <>
struct json::Codec<cloud::Answer> : json::Record<cloud::Answer> {
  static constexpr std::string_view kExpecting = "struct Answer";
  static constexpr json::Field kFields[] = {
      json::field<&cloud::Answer::question>("question"),
      json::field<&cloud::Answer::subscribe>("subscribe"),
  };
};

template <>
struct json::Codec<cloud::PairingRequest> : json::Record<cloud::PairingRequest> {
  static constexpr std::string_view kExpecting = "struct PairingRequest";
  static constexpr json::Field kFields[] = {
      json::field<&cloud::PairingRequest::kind>("kind"),
      json::field<&cloud::PairingRequest::name>("name"),
      json::field<&cloud::PairingRequest::scopes>("scopes", json::kDefault),
      json::field<&cloud::PairingRequest::ttl>("ttl", json::kDefault),
  };
};

template <>
struct json::Codec<cloud::RedeemRequest> : json::Record<cloud::RedeemRequest> {
  static constexpr std::string_view kExpecting = "struct RedeemRequest";
  static constexpr json::Field kFields[] = {
      json::field<&cloud::RedeemRequest::code>("code"),
      json::field<&cloud::RedeemRequest::cookie>("cookie", json::kDefault),
  };
};

}  // namespace vornalith
