// The wire of the desktop service's local socket: one request line (`Ask`) and one reply line
// (`local::Status`, a `Doctor` report, or {"error": <text>}), or, after a "signal" request,
// newline-delimited `Signal`s both ways. Plain values with their JSON forms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "proto/bridge/permission.hpp"
#include "proto/json/codec.hpp"
#include "proto/records.hpp"

namespace vornalith::client {

// The state of the desktop's signalling link to its cloud.
struct Link {
  bool connected = false;
  std::optional<std::string> error;
  friend bool operator==(const Link&, const Link&) = default;
};

namespace ask {
struct Status {
  friend bool operator==(const Status&, const Status&) = default;
};
struct Doctor {
  // Also run the input check, which moves the pointer.
  bool input = false;
  friend bool operator==(const Doctor&, const Doctor&) = default;
};
struct Signal {
  friend bool operator==(const Signal&, const Signal&) = default;
};
}  // namespace ask

using Ask = std::variant<ask::Status, ask::Doctor, ask::Signal>;

namespace local {

// The first line a client may send, newline included.
inline constexpr std::size_t kMaxAskBytes = 4096;

// The reply to "status".
struct Status {
  std::string version;
  std::uint32_t pid = 0;
  std::string name;
  std::string cloud;
  bool service = false;
  // No desktop context was published when the request was read.
  bool starting = false;
  Link link;
  std::vector<bridge::Permission> missing;
  friend bool operator==(const Status&, const Status&) = default;
};

// {"error":<text>}
std::string error_reply(std::string_view text);

// The caller of every offer over the local socket, and the scopes of its self-test.
Caller local_caller();

}  // namespace local
}  // namespace vornalith::client

template <>
struct vornalith::json::Codec<vornalith::client::Link>
    : vornalith::json::Record<vornalith::client::Link> {
  static constexpr std::string_view kExpecting = "struct Link";
  static constexpr json::Field kFields[] = {
      json::field<&client::Link::connected>("connected"),
      json::field<&client::Link::error>("error", json::kDefault),
  };
};

template <>
struct vornalith::json::Codec<vornalith::client::ask::Doctor>
    : vornalith::json::Record<vornalith::client::ask::Doctor> {
  static constexpr std::string_view kExpecting = "struct variant Ask::Doctor";
  static constexpr json::Field kFields[] = {
      json::field<&client::ask::Doctor::input>("input"),
  };
};

template <>
struct vornalith::json::Codec<vornalith::client::Ask>
    : vornalith::json::TaggedUnion<vornalith::client::Ask> {
  static constexpr std::string_view kExpecting = "internally tagged enum Ask";
  static constexpr std::string_view kTag = "type";
  static constexpr std::string_view kNames[] = {"status", "doctor", "signal"};
};

template <>
struct vornalith::json::Codec<vornalith::client::local::Status>
    : vornalith::json::Record<vornalith::client::local::Status> {
  using S = vornalith::client::local::Status;
  static constexpr std::string_view kExpecting = "struct Status";
  static constexpr json::Field kFields[] = {
      json::field<&S::version>("version"), json::field<&S::pid>("pid"),
      json::field<&S::name>("name"),       json::field<&S::cloud>("cloud"),
      json::field<&S::service>("service"), json::field<&S::starting>("starting"),
      json::field<&S::link>("link"),       json::field<&S::missing>("missing", json::kDefault),
  };
};
