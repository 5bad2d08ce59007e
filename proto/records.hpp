// Signalling records: a desktop's announcement, ICE servers, video encoders, callers with their
// scopes, and session leases. Plain values that own their strings; no state, no locks.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <ratio>
#include <string>
#include <string_view>
#include <vector>

#include "proto/bridge/permission.hpp"
#include "proto/codec.hpp"
#include "proto/json/codec.hpp"

namespace vornalith {

// Access rights of a caller or a lease.
enum class Scope : std::uint8_t { kView, kControl, kShell, kAdmin };

std::string_view name(Scope scope);
// "View", "Control", "Shell", "Admin": the form quoted in "this session lacks the {scope} scope".
std::string_view debug_name(Scope scope);

// One working video encoder as the bridge probed it.
struct Encoder {
  Codec codec = Codec::kH264;
  std::string name;
  bool hardware = false;

  friend bool operator==(const Encoder&, const Encoder&) = default;
};

// Who offers a session: set by the cloud's hub from the controller's token, or by the desktop
// service itself for its local socket (token "").
struct Caller {
  std::string token;
  std::string name;
  std::vector<Scope> scopes;

  friend bool operator==(const Caller&, const Caller&) = default;
};

// A session authorisation granted by the cloud. `seconds` is whatever the cloud sent; turn it into
// a point in time with `lease_deadline`, which cannot overflow.
struct Lease {
  std::uint64_t seconds = 0;
  std::vector<Scope> scopes;

  friend bool operator==(const Lease&, const Lease&) = default;
};

// `now` plus `seconds`, or the clock's last representable point when the sum does not fit.
template <class Clock, class Duration>
std::chrono::time_point<Clock, Duration> lease_deadline(
    std::chrono::time_point<Clock, Duration> now, std::uint64_t seconds) {
  static_assert(std::ratio_less_equal_v<typename Duration::period, std::ratio<1>>,
                "a deadline needs a clock at least as fine as seconds");
  using Point = std::chrono::time_point<Clock, Duration>;
  const Duration since = now.time_since_epoch();
  // Before the epoch the room up to the end is larger than Duration::max(); counting only that
  // much is safe and still far beyond any lease.
  const Duration room = since < Duration::zero() ? Duration::max() : Duration::max() - since;
  const auto room_seconds = std::chrono::floor<std::chrono::seconds>(room).count();
  if (seconds > static_cast<std::uint64_t>(room_seconds)) return Point::max();
  return now + std::chrono::duration_cast<Duration>(
                   std::chrono::seconds(static_cast<std::chrono::seconds::rep>(seconds)));
}

// One STUN or TURN server; the credentials are absent for a server that needs none.
struct IceServer {
  std::vector<std::string> urls;
  std::optional<std::string> username;
  std::optional<std::string> credential;

  friend bool operator==(const IceServer&, const IceServer&) = default;
};

// A desktop's announcement, and one element of the cloud's list of desktops.
struct Desktop {
  std::uint32_t pixel_width = 0;
  std::uint32_t pixel_height = 0;
  std::string id;
  std::string name;
  std::string os;
  std::string version;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<Encoder> encoders;
  std::vector<bridge::Permission> missing;

  friend bool operator==(const Desktop&, const Desktop&) = default;
};

template <>
struct json::Codec<Scope> : json::UnitEnum<Scope> {
  static constexpr std::string_view kNames[] = {"view", "control", "shell", "admin"};
};

template <>
struct json::Codec<Encoder> : json::Record<Encoder> {
  static constexpr std::string_view kExpecting = "struct Encoder";
  static constexpr json::Field kFields[] = {
      json::field<&Encoder::codec>("codec"),
      json::field<&Encoder::name>("name"),
      json::field<&Encoder::hardware>("hardware"),
  };
};

template <>
struct json::Codec<Caller> : json::Record<Caller> {
  static constexpr std::string_view kExpecting = "struct Caller";
  static constexpr json::Field kFields[] = {
      json::field<&Caller::token>("token"),
      json::field<&Caller::name>("name"),
      json::field<&Caller::scopes>("scopes"),
  };
};

template <>
struct json::Codec<Lease> : json::Record<Lease> {
  static constexpr std::string_view kExpecting = "struct Lease";
  static constexpr json::Field kFields[] = {
      json::field<&Lease::seconds>("seconds"),
      json::field<&Lease::scopes>("scopes"),
  };
};

template <>
struct json::Codec<IceServer> : json::Record<IceServer> {
  static constexpr std::string_view kExpecting = "struct IceServer";
  static constexpr json::Field kFields[] = {
      json::field<&IceServer::urls>("urls"),
      json::field<&IceServer::username>("username", json::kOmitWhenAbsent | json::kDefault),
      json::field<&IceServer::credential>("credential", json::kOmitWhenAbsent | json::kDefault),
  };
};

template <>
struct json::Codec<Desktop> : json::Record<Desktop> {
  static constexpr std::string_view kExpecting = "struct Desktop";
  static constexpr json::Field kFields[] = {
      json::field<&Desktop::pixel_width>("pixel_width", json::kDefault),
      json::field<&Desktop::pixel_height>("pixel_height", json::kDefault),
      json::field<&Desktop::id>("id", json::kDefault),
      json::field<&Desktop::name>("name", json::kDefault),
      json::field<&Desktop::os>("os"),
      json::field<&Desktop::version>("version", json::kDefault),
      json::field<&Desktop::width>("width"),
      json::field<&Desktop::height>("height"),
      json::field<&Desktop::encoders>("encoders"),
      json::field<&Desktop::missing>("missing", json::kOmitWhenEmpty | json::kDefault),
  };
};

}  // namespace vornalith
