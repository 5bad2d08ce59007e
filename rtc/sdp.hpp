// Session descriptions (RFC 8866) as the offer/answer exchange of WebRTC uses them (RFC 8829):
// a data model, a parser and a writer. The model names what the engine negotiates (ICE
// credentials, DTLS fingerprint and role, BUNDLE, SCTP port and message size, candidates) and keeps
// every other attribute, in order, as a name and a value, so media lines can be described without
// reshaping it. Parsing never throws and never trusts a length: hostile text becomes an error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "rtc/candidate.hpp"

namespace vornalith::rtc {

// An "a=" line the model does not name: "a=<name>" or "a=<name>:<value>".
struct SdpAttribute {
  std::string name;
  std::optional<std::string> value;

  friend bool operator==(const SdpAttribute&, const SdpAttribute&) = default;
};

// RFC 8122 5: "a=fingerprint:<hash function> <hex bytes separated by ':'>".
struct SdpFingerprint {
  std::string algorithm;  // lower case, "sha-256"
  std::string value;      // upper-case hex pairs separated by ':'

  friend bool operator==(const SdpFingerprint&, const SdpFingerprint&) = default;
};

// RFC 4145 4 / RFC 8842: the DTLS role.
enum class SdpSetup { kActpass, kActive, kPassive };
std::string_view sdp_setup_name(SdpSetup setup);

// The ICE and DTLS attributes that may sit at session level or at media level (RFC 8839 5.4,
// RFC 8842 5); a media line's own value wins.
struct SdpTransport {
  std::optional<std::string> ice_ufrag;
  std::optional<std::string> ice_pwd;
  std::vector<std::string> ice_options;  // "trickle", "ice2", ...
  bool ice_lite = false;                 // session level only
  std::vector<SdpFingerprint> fingerprints;
  std::optional<SdpSetup> setup;

  friend bool operator==(const SdpTransport&, const SdpTransport&) = default;
};

struct SdpMedia {
  std::string kind = "application";        // "audio", "video", "application"
  uint16_t port = 9;                       // 0 marks a rejected m-line
  std::string protocol = "UDP/DTLS/SCTP";  // "UDP/TLS/RTP/SAVPF" for media
  std::vector<std::string> formats = {"webrtc-datachannel"};
  std::string connection = "IN IP4 0.0.0.0";  // the "c=" value
  std::string mid;
  SdpTransport transport;
  std::optional<uint16_t> sctp_port;         // RFC 8841 5
  std::optional<uint64_t> max_message_size;  // RFC 8841 6
  std::vector<Candidate> candidates;         // mDNS and malformed candidate lines are dropped
  bool end_of_candidates = false;
  std::vector<SdpAttribute>
      attributes;  // everything else, in order: rtcp-mux, rtpmap, sendrecv, ...

  // The SCTP port: `sctp_port`, else the one of a pre-RFC 8841 "a=sctpmap:<port> webrtc-datachannel
  // <streams>" line (still written by some peers, with "DTLS/SCTP <port>" on the m-line).
  std::optional<uint16_t> negotiated_sctp_port() const;
  // The first generic attribute of that name, or null.
  const SdpAttribute* attribute(std::string_view name) const;

  friend bool operator==(const SdpMedia&, const SdpMedia&) = default;
};

struct SessionDescription {
  std::string origin_username = "-";
  uint64_t session_id = 0;
  uint64_t session_version = 0;
  std::string origin_address = "IN IP4 127.0.0.1";
  std::string session_name = "-";
  SdpTransport transport;
  std::vector<std::string> bundle;  // "a=group:BUNDLE <mid>..."; empty when absent
  std::vector<SdpAttribute> attributes;
  std::vector<SdpMedia> media;

  // The credentials, fingerprints and role that apply to a media line: its own, else the session's.
  std::optional<std::string> ice_ufrag(const SdpMedia& m) const;
  std::optional<std::string> ice_pwd(const SdpMedia& m) const;
  const std::vector<SdpFingerprint>& fingerprints(const SdpMedia& m) const;
  std::optional<SdpSetup> setup(const SdpMedia& m) const;
  // The first m-line of that kind that is not rejected (port 0), or null.
  const SdpMedia* find_media(std::string_view kind) const;

  friend bool operator==(const SessionDescription&, const SessionDescription&) = default;
};

struct SdpError {
  std::string message;
};

// Limits on what a peer may send; a description that passes them is still small to hold.
inline constexpr size_t kMaxSdpSize = 256 * 1024;
inline constexpr size_t kMaxSdpMediaLines = 64;
inline constexpr size_t kMaxSdpCandidatesPerMedia = 256;

// Parses a description. Lines may end in CRLF or LF. Candidate lines that do not parse (mDNS names,
// TCP types we cannot read) are dropped, as RFC 8839 lets a receiver ignore what it cannot use;
// lines of unknown type are ignored (RFC 8866 5). Structural faults are errors.
[[nodiscard]] std::variant<SessionDescription, SdpError> parse_sdp(std::string_view text);

// Writes a description with CRLF line endings: v=, o=, s=, t=, the session attributes, then each
// m-line with its c= line and attributes.
std::string write_sdp(const SessionDescription& description);

}  // namespace vornalith::rtc
