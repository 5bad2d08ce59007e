// The desktop service's self-test report: which capabilities work, which operating-system
// permissions are missing, and what a person at the desktop has to do.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/bridge/permission.hpp"
#include "proto/json/codec.hpp"

namespace vornalith {

// kSkipped: the check was not made; it does not make a report fail.
enum class Outcome : std::uint8_t { kOk, kFailed, kSkipped };

struct Check {
  Outcome result = Outcome::kSkipped;
  // A short lower-case explanation for a person; may be empty.
  std::string detail;

  // A failing check with a copy of `detail`.
  static Check failed(std::string_view detail);

  friend bool operator==(const Check&, const Check&) = default;
};

struct Checks {
  Check cloud;
  Check capture;
  Check input;
  Check shell;

  // True when any of the four checks failed; skipped checks count as passing.
  bool failed() const;

  friend bool operator==(const Checks&, const Checks&) = default;
};

// One step for a person at the desktop, granting `permission` when the step is about one.
struct Handoff {
  std::optional<bridge::Permission> permission;
  std::string instructions;

  friend bool operator==(const Handoff&, const Handoff&) = default;
};

struct Doctor {
  // The service writes !checks.failed(); readers take it as written.
  bool ok = false;
  std::string name;
  std::string version;
  std::string os;
  Checks checks;
  std::vector<bridge::Permission> missing;
  std::vector<Handoff> handoffs;

  friend bool operator==(const Doctor&, const Doctor&) = default;
};

template <>
struct json::Codec<Outcome> : json::UnitEnum<Outcome> {
  static constexpr std::string_view kNames[] = {"ok", "failed", "skipped"};
};

template <>
struct json::Codec<Check> : json::Record<Check> {
  static constexpr std::string_view kExpecting = "struct Check";
  static constexpr json::Field kFields[] = {
      json::field<&Check::result>("result"),
      json::field<&Check::detail>("detail"),
  };
};

template <>
struct json::Codec<Checks> : json::Record<Checks> {
  static constexpr std::string_view kExpecting = "struct Checks";
  static constexpr json::Field kFields[] = {
      json::field<&Checks::cloud>("cloud"),
      json::field<&Checks::capture>("capture"),
      json::field<&Checks::input>("input"),
      json::field<&Checks::shell>("shell"),
  };
};

template <>
struct json::Codec<Handoff> : json::Record<Handoff> {
  static constexpr std::string_view kExpecting = "struct Handoff";
  static constexpr json::Field kFields[] = {
      json::field<&Handoff::permission>("permission", json::kOmitWhenAbsent | json::kDefault),
      json::field<&Handoff::instructions>("instructions"),
  };
};

template <>
struct json::Codec<Doctor> : json::Record<Doctor> {
  static constexpr std::string_view kExpecting = "struct Doctor";
  static constexpr json::Field kFields[] = {
      json::field<&Doctor::ok>("ok"),
      json::field<&Doctor::name>("name"),
      json::field<&Doctor::version>("version"),
      json::field<&Doctor::os>("os"),
      json::field<&Doctor::checks>("checks"),
      json::field<&Doctor::missing>("missing", json::kOmitWhenEmpty | json::kDefault),
      json::field<&Doctor::handoffs>("handoffs", json::kOmitWhenEmpty | json::kDefault),
  };
};

}  // namespace vornalith
