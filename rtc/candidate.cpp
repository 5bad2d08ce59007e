#include "rtc/candidate.hpp"

#include <vector>

#include "rtc/detail/number.hpp"

namespace vornalith::rtc {

namespace {

// Candidate fields are 32-bit at most.
constexpr size_t kMaxCandidateNumberLength = 10;

template <typename T>
bool candidate_number(std::string_view text, T& out) {
  return detail::parse_number(text, out, kMaxCandidateNumberLength);
}

// RFC 8445 5.1.2.1 recommends 65535 when a host has one address per family; the session binds one
// socket per IPv4 address, so addresses are told apart by the check list, not by this preference.
constexpr uint32_t kLocalPreference = 65535;
// RFC 8839 5.1: a foundation is 1 to 32 ice-chars.
constexpr size_t kMaxFoundationLength = 32;
// A candidate attribute is one SDP line; anything longer is not a candidate we take.
constexpr size_t kMaxCandidateText = 1024;

uint32_t type_preference(CandidateKind kind) {
  switch (kind) {
    case CandidateKind::kHost:
      return kHostTypePreference;
    case CandidateKind::kPeerReflexive:
      return kPeerReflexiveTypePreference;
    case CandidateKind::kServerReflexive:
      return kServerReflexiveTypePreference;
    case CandidateKind::kRelayed:
      return kRelayedTypePreference;
  }
  return 0;
}

// RFC 8445 5.1.1.3: candidates of one type, one base IP address and one transport share a
// foundation. (The STUN or TURN server is implied by the base for the ones we gather.)
std::string make_foundation(CandidateKind kind, Protocol protocol, const Endpoint& base) {
  uint32_t hash = 2166136261u;
  auto mix = [&hash](uint8_t byte) { hash = (hash ^ byte) * 16777619u; };
  mix(static_cast<uint8_t>(kind));
  mix(static_cast<uint8_t>(protocol));
  for (size_t i = 0; i < base.address_size(); ++i)
    mix(base.address_bytes()[i]);
  return std::to_string(hash);
}

Candidate make(CandidateKind kind, Endpoint address, Endpoint base,
               std::optional<Endpoint> related) {
  Candidate c;
  c.kind = kind;
  c.address = address;
  c.base = base;
  c.related = related;
  c.priority = candidate_priority(kind);
  c.foundation = make_foundation(kind, c.protocol, base);
  return c;
}

bool is_ice_char(char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
         ch == '+' || ch == '/';
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
    char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] + 32) : b[i];
    if (x != y) return false;
  }
  return true;
}

std::vector<std::string_view> split_spaces(std::string_view text) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ')
      ++i;
    size_t start = i;
    while (i < text.size() && text[i] != ' ')
      ++i;
    if (i > start) fields.push_back(text.substr(start, i - start));
  }
  return fields;
}

}  // namespace

std::string_view candidate_kind_name(CandidateKind kind) {
  switch (kind) {
    case CandidateKind::kHost:
      return "host";
    case CandidateKind::kServerReflexive:
      return "srflx";
    case CandidateKind::kPeerReflexive:
      return "prflx";
    case CandidateKind::kRelayed:
      return "relay";
  }
  return "host";
}

uint32_t candidate_priority(CandidateKind kind, uint16_t component) {
  return (type_preference(kind) << 24) + (kLocalPreference << 8) + (256u - component);
}

Candidate Candidate::host(Endpoint address) {
  return make(CandidateKind::kHost, address, address, std::nullopt);
}

Candidate Candidate::server_reflexive(Endpoint address, Endpoint base) {
  return make(CandidateKind::kServerReflexive, address, base, base);
}

Candidate Candidate::relayed(Endpoint address, Endpoint related) {
  return make(CandidateKind::kRelayed, address, address, related);
}

Candidate Candidate::peer_reflexive(Endpoint address, Endpoint base, uint32_t priority) {
  Candidate c = make(CandidateKind::kPeerReflexive, address, base, std::nullopt);
  c.priority = priority;
  return c;
}

std::string Candidate::to_sdp() const {
  std::string out = "candidate:" + foundation + " " + std::to_string(component) + " " +
                    (protocol == Protocol::kUdp ? "udp" : "tcp") + " " + std::to_string(priority) +
                    " " + address.ip() + " " + std::to_string(address.port()) + " typ " +
                    std::string(candidate_kind_name(kind));
  if (related && kind != CandidateKind::kHost) {
    out += " raddr " + related->ip() + " rport " + std::to_string(related->port());
  }
  if (protocol == Protocol::kTcp) out += " tcptype passive";
  return out;
}

std::optional<Candidate> Candidate::from_sdp(std::string_view text) {
  while (text.starts_with("a="))
    text.remove_prefix(2);
  if (!text.starts_with("candidate:") || text.size() > kMaxCandidateText) return std::nullopt;
  text.remove_prefix(10);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  std::vector<std::string_view> f = split_spaces(text);
  // RFC 8839 5.1: foundation component transport priority address port "typ" type, then
  // optional raddr/rport and extension name-value pairs.
  if (f.size() < 8 || !equals_ignoring_case(f[6], "typ")) return std::nullopt;

  Candidate c;
  if (f[0].size() > kMaxFoundationLength) return std::nullopt;
  for (char ch : f[0])
    if (!is_ice_char(ch)) return std::nullopt;
  c.foundation = std::string(f[0]);
  if (!candidate_number(f[1], c.component) || c.component == 0 || c.component > 256)
    return std::nullopt;
  if (equals_ignoring_case(f[2], "udp")) {
    c.protocol = Protocol::kUdp;
  } else if (equals_ignoring_case(f[2], "tcp")) {
    c.protocol = Protocol::kTcp;
  } else {
    return std::nullopt;
  }
  if (!candidate_number(f[3], c.priority) || c.priority == 0) return std::nullopt;
  uint16_t port = 0;
  if (!candidate_number(f[5], port)) return std::nullopt;
  if (!Endpoint::parse(std::string(f[4]), port, c.address)) return std::nullopt;
  c.base = c.address;

  // RFC 8839 5.1 is ABNF, whose literals ("typ", "host", "raddr", ...) match in any case.
  if (equals_ignoring_case(f[7], "host")) {
    c.kind = CandidateKind::kHost;
  } else if (equals_ignoring_case(f[7], "srflx")) {
    c.kind = CandidateKind::kServerReflexive;
  } else if (equals_ignoring_case(f[7], "prflx")) {
    c.kind = CandidateKind::kPeerReflexive;
  } else if (equals_ignoring_case(f[7], "relay")) {
    c.kind = CandidateKind::kRelayed;
  } else {
    return std::nullopt;
  }

  std::optional<std::string_view> raddr, rport;
  for (size_t i = 8; i + 1 < f.size(); i += 2) {
    if (equals_ignoring_case(f[i], "raddr")) raddr = f[i + 1];
    if (equals_ignoring_case(f[i], "rport")) rport = f[i + 1];
  }
  if (raddr && rport && c.kind != CandidateKind::kHost) {
    uint16_t related_port = 0;
    Endpoint related;
    // Browsers hide the related address as 0.0.0.0 port 0 or as an mDNS name; neither matters to
    // ICE (RFC 8839 5.1: raddr is for diagnostics), so a name is dropped rather than refused.
    if (candidate_number(*rport, related_port) &&
        Endpoint::parse(std::string(*raddr), related_port, related)) {
      c.related = related;
    }
  }
  return c;
}

}  // namespace vornalith::rtc
