// ICE candidates (RFC 8445 5.1): what they are, their priority and foundation, and their SDP
// candidate-attribute text (RFC 8839 5.1). Plain values; no I/O, no shared state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "rtc/types.hpp"

namespace vornalith::rtc {

enum class CandidateKind { kHost, kServerReflexive, kPeerReflexive, kRelayed };

// "host", "srflx", "prflx" or "relay", as the SDP "typ" field spells it.
std::string_view candidate_kind_name(CandidateKind kind);

// RFC 8445 5.1.2.2 type preferences.
inline constexpr uint32_t kHostTypePreference = 126;
inline constexpr uint32_t kPeerReflexiveTypePreference = 110;
inline constexpr uint32_t kServerReflexiveTypePreference = 100;
inline constexpr uint32_t kRelayedTypePreference = 0;

// RFC 8445 5.1.2.1: (2^24) * type preference + (2^8) * local preference + (256 - component).
uint32_t candidate_priority(CandidateKind kind, uint16_t component = 1);

struct Candidate {
  CandidateKind kind = CandidateKind::kHost;
  Protocol protocol = Protocol::kUdp;
  // The transport address a peer sends to.
  Endpoint address;
  // Where checks leave from (RFC 8445 5.1.1.1): the host socket for host and server-reflexive
  // candidates; the relayed address itself for a relayed one. Equal to `address` for remote ones.
  Endpoint base;
  // The SDP "raddr/rport": the base of a server-reflexive candidate, the host address behind a
  // relayed one. Unset for host candidates.
  std::optional<Endpoint> related;
  uint32_t priority = 0;
  std::string foundation;
  uint16_t component = 1;

  static Candidate host(Endpoint address);
  static Candidate server_reflexive(Endpoint address, Endpoint base);
  static Candidate relayed(Endpoint address, Endpoint related);
  static Candidate peer_reflexive(Endpoint address, Endpoint base, uint32_t priority);

  // The attribute value "candidate:<foundation> <component> udp <priority> <ip> <port> typ <kind>
  // [raddr <ip> rport <port>]", without "a=".
  std::string to_sdp() const;
  // Parses an attribute value with or without leading "a=" (repeated "a=" included). Nothing for
  // malformed text and for addresses that are not IP literals, so mDNS ".local" names never become
  // candidates. Extension attributes (generation, ufrag, network-id, ...) are skipped.
  static std::optional<Candidate> from_sdp(std::string_view text);

  friend bool operator==(const Candidate&, const Candidate&) = default;
};

}  // namespace vornalith::rtc
