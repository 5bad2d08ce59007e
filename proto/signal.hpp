// The one message type of signalling: every text frame on the cloud's signalling WebSocket and
// every line after "signal" on the desktop service's local socket is one `Signal`.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "proto/json/codec.hpp"
#include "proto/records.hpp"

namespace vornalith {

// Not `signal`: that would hide ::signal() from code in this namespace.
namespace signalling {

struct IceServers {
  std::vector<IceServer> servers;

  friend bool operator==(const IceServers&, const IceServers&) = default;
};

// A controller's offer; `from` is set by the cloud's hub as it relays it (or by the desktop service
// for its local socket) and is never written as null.
struct Offer {
  std::string session;
  std::string desktop;
  std::string sdp;
  std::optional<Caller> from;

  friend bool operator==(const Offer&, const Offer&) = default;
};

// A viewer asks for an encrypted thumbnail; `key` is its P-256 public key in standard base64.
struct PreviewRequest {
  std::string session;
  std::string desktop;
  std::string key;
  std::optional<Caller> from;

  friend bool operator==(const PreviewRequest&, const PreviewRequest&) = default;
};

// The encrypted thumbnail; every field is standard base64 but `session`.
struct Preview {
  std::string session;
  std::string key;
  std::string nonce;
  std::string frame;

  friend bool operator==(const Preview&, const Preview&) = default;
};

struct Answer {
  std::string session;
  std::string sdp;

  friend bool operator==(const Answer&, const Answer&) = default;
};

// `candidate` is the SDP candidate attribute's value, beginning "candidate:".
struct Candidate {
  std::string session;
  std::string candidate;

  friend bool operator==(const Candidate&, const Candidate&) = default;
};

struct Close {
  std::string session;
  std::string reason;

  friend bool operator==(const Close&, const Close&) = default;
};

struct Ping {
  friend bool operator==(const Ping&, const Ping&) = default;
};

struct Pong {
  friend bool operator==(const Pong&, const Pong&) = default;
};

}  // namespace signalling

using Signal =
    std::variant<Desktop, signalling::IceServers, signalling::Offer, signalling::PreviewRequest,
                 signalling::Preview, signalling::Answer, signalling::Candidate, signalling::Close,
                 signalling::Ping, signalling::Pong>;

template <>
struct json::Codec<signalling::IceServers> : json::Record<signalling::IceServers> {
  static constexpr std::string_view kExpecting = "struct variant Signal::IceServers";
  static constexpr json::Field kFields[] = {
      json::field<&signalling::IceServers::servers>("servers"),
  };
};

template <>
struct json::Codec<signalling::Offer> : json::Record<signalling::Offer> {
  static constexpr std::string_view kExpecting = "struct variant Signal::Offer";
  static constexpr json::Field kFields[] = {
      json::field<&signalling::Offer::session>("session"),
      json::field<&signalling::Offer::desktop>("desktop"),
      json::field<&signalling::Offer::sdp>("sdp"),
      json::field<&signalling::Offer::from>("from", json::kOmitWhenAbsent | json::kDefault),
  };
};

template <>
struct json::Codec<signalling::PreviewRequest> : json::Record<signalling::PreviewRequest> {
  static constexpr std::string_view kExpecting = "struct variant Signal::PreviewRequest";
  static constexpr json::Field kFields[] = {
      json::field<&signalling::PreviewRequest::session>("session"),
      json::field<&signalling::PreviewRequest::desktop>("desktop"),
      json::field<&signalling::PreviewRequest::key>("key"),
      json::field<&signalling::PreviewRequest::from>("from",
                                                     json::kOmitWhenAbsent | json::kDefault),
  };
};

template <>
struct json::Codec<signalling::Preview> : json::Record<signalling::Preview> {
  static constexpr std::string_view kExpecting = "struct variant Signal::Preview";
  static constexpr json::Field kFields[] = {
      json::field<&signalling::Preview::session>("session"),
      json::field<&signalling::Preview::key>("key"),
      json::field<&signalling::Preview::nonce>("nonce"),
      json::field<&signalling::Preview::frame>("frame"),
  };
};

template <>
struct json::Codec<signalling::Answer> : json::Record<signalling::Answer> {
  static constexpr std::string_view kExpecting = "struct variant Signal::Answer";
  static constexpr json::Field kFields[] = {
      json::field<&signalling::Answer::session>("session"),
      json::field<&signalling::Answer::sdp>("sdp"),
  };
};

template <>
struct json::Codec<signalling::Candidate> : json::Record<signalling::Candidate> {
  static constexpr std::string_view kExpecting = "struct variant Signal::Candidate";
  static constexpr json::Field kFields[] = {
      json::field<&signalling::Candidate::session>("session"),
      json::field<&signalling::Candidate::candidate>("candidate"),
  };
};

template <>
struct json::Codec<signalling::Close> : json::Record<signalling::Close> {
  static constexpr std::string_view kExpecting = "struct variant Signal::Close";
  static constexpr json::Field kFields[] = {
      json::field<&signalling::Close::session>("session"),
      json::field<&signalling::Close::reason>("reason"),
  };
};

template <>
struct json::Codec<Signal> : json::TaggedUnion<Signal> {
  static constexpr std::string_view kExpecting = "internally tagged enum Signal";
  static constexpr std::string_view kTag = "type";
  static constexpr std::string_view kNames[] = {
      "desktop", "ice_servers", "offer", "preview_request", "preview", "answer", "candidate",
      "close",   "ping",        "pong"};
};

}  // namespace vornalith
