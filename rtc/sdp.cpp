#include "rtc/sdp.hpp"

#include "rtc/detail/number.hpp"

namespace vornalith::rtc {

namespace {

// Session ids and versions take up to 64 bits.
constexpr size_t kMaxSdpNumberLength = 20;

template <typename T>
bool sdp_number(std::string_view text, T& out) {
  return detail::parse_number(text, out, kMaxSdpNumberLength);
}

// RFC 8866 5: "<type>=<value>"; a line is bounded so one hostile line cannot hold the parser.
constexpr size_t kMaxLineLength = 8192;
constexpr size_t kMaxAttributesPerSection = 1024;

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
      ++i;
    size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t')
      ++i;
    if (i > start) words.emplace_back(text.substr(start, i - start));
  }
  return words;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
  return out;
}

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& ch : out)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 32);
  return out;
}

// Applies a transport attribute (allowed at either level); false when the name is not one.
// Sets `error` when the value is malformed.
// RFC 8839 5.4: ice-char = ALPHA / DIGIT / "+" / "/"; a ufrag has 4 to 256 of them, a password
// 22 to 256. The password keys every connectivity check, so an empty one must never be taken.
constexpr size_t kMinUfragLength = 4;
constexpr size_t kMinPwdLength = 22;
constexpr size_t kMaxIceCredentialLength = 256;

bool ice_chars(std::string_view text, size_t min) {
  if (text.size() < min || text.size() > kMaxIceCredentialLength) return false;
  for (char ch : text) {
    bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
              ch == '+' || ch == '/';
    if (!ok) return false;
  }
  return true;
}

bool apply_transport(SdpTransport& t, std::string_view name, std::string_view value,
                     std::string& error) {
  if (name == "ice-ufrag") {
    if (!ice_chars(value, kMinUfragLength)) error = "malformed ice-ufrag";
    t.ice_ufrag = std::string(value);
  } else if (name == "ice-pwd") {
    if (!ice_chars(value, kMinPwdLength)) error = "malformed ice-pwd";
    t.ice_pwd = std::string(value);
  } else if (name == "ice-options") {
    t.ice_options = split_words(value);
  } else if (name == "fingerprint") {
    std::vector<std::string> words = split_words(value);
    if (words.size() != 2) {
      error = "malformed fingerprint";
    } else {
      t.fingerprints.push_back({lower(words[0]), upper(words[1])});
    }
  } else if (name == "setup") {
    if (value == "actpass") {
      t.setup = SdpSetup::kActpass;
    } else if (value == "active") {
      t.setup = SdpSetup::kActive;
    } else if (value == "passive") {
      t.setup = SdpSetup::kPassive;
    } else {
      error = "unknown setup role '" + std::string(value.substr(0, 32)) + "'";
    }
  } else {
    return false;
  }
  return true;
}

std::string line_error(size_t line, std::string_view what) {
  return "SDP line " + std::to_string(line) + ": " + std::string(what);
}

}  // namespace

std::string_view sdp_setup_name(SdpSetup setup) {
  switch (setup) {
    case SdpSetup::kActpass:
      return "actpass";
    case SdpSetup::kActive:
      return "active";
    case SdpSetup::kPassive:
      return "passive";
  }
  return "actpass";
}

std::optional<uint16_t> SdpMedia::negotiated_sctp_port() const {
  if (sctp_port) return sctp_port;
  const SdpAttribute* map = attribute("sctpmap");
  if (!map || !map->value) return std::nullopt;
  std::vector<std::string> words = split_words(*map->value);
  uint16_t port = 0;
  if (words.size() < 2 || words[1] != "webrtc-datachannel" || !sdp_number(words[0], port)) {
    return std::nullopt;
  }
  return port;
}

const SdpAttribute* SdpMedia::attribute(std::string_view name) const {
  for (const SdpAttribute& a : attributes)
    if (a.name == name) return &a;
  return nullptr;
}

std::optional<std::string> SessionDescription::ice_ufrag(const SdpMedia& m) const {
  return m.transport.ice_ufrag ? m.transport.ice_ufrag : transport.ice_ufrag;
}

std::optional<std::string> SessionDescription::ice_pwd(const SdpMedia& m) const {
  return m.transport.ice_pwd ? m.transport.ice_pwd : transport.ice_pwd;
}

const std::vector<SdpFingerprint>& SessionDescription::fingerprints(const SdpMedia& m) const {
  return m.transport.fingerprints.empty() ? transport.fingerprints : m.transport.fingerprints;
}

std::optional<SdpSetup> SessionDescription::setup(const SdpMedia& m) const {
  return m.transport.setup ? m.transport.setup : transport.setup;
}

const SdpMedia* SessionDescription::find_media(std::string_view kind) const {
  for (const SdpMedia& m : media)
    if (m.kind == kind && m.port != 0) return &m;
  return nullptr;
}

std::variant<SessionDescription, SdpError> parse_sdp(std::string_view text) {
  if (text.size() > kMaxSdpSize) return SdpError{"SDP too large"};
  SessionDescription d;
  bool seen_version = false, seen_origin = false;
  size_t line_number = 0;
  size_t session_attributes = 0;
  size_t media_attributes = 0;

  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    ++line_number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;  // a trailing blank line is common; RFC 8866 parsers tolerate it
    if (line.size() > kMaxLineLength) return SdpError{line_error(line_number, "line too long")};
    if (line.size() < 2 || line[1] != '=') {
      return SdpError{line_error(line_number, "not a <type>=<value> line")};
    }
    char type = line[0];
    std::string_view value = line.substr(2);
    // RFC 8866 9: no NUL, CR or LF inside a line. Other control characters have no business in
    // what we read either, and values of the offer (a mid, say) are echoed into our answer.
    for (char ch : value) {
      auto byte = static_cast<unsigned char>(ch);
      if ((byte < 0x20 && byte != '\t') || byte == 0x7F) {
        return SdpError{line_error(line_number, "control character in value")};
      }
    }

    if (!seen_version) {
      // RFC 8866 5: the description starts with "v=0".
      if (type != 'v' || value != "0") return SdpError{"SDP does not start with v=0"};
      seen_version = true;
      continue;
    }

    if (type == 'o') {
      std::vector<std::string> f = split_words(value);
      if (f.size() != 6 || !sdp_number(f[1], d.session_id) ||
          !sdp_number(f[2], d.session_version)) {
        return SdpError{line_error(line_number, "malformed o= line")};
      }
      d.origin_username = f[0];
      d.origin_address = f[3] + " " + f[4] + " " + f[5];
      seen_origin = true;
    } else if (type == 's') {
      if (d.media.empty()) d.session_name = std::string(value);
    } else if (type == 'm') {
      if (d.media.size() >= kMaxSdpMediaLines) {
        return SdpError{line_error(line_number, "too many m= lines")};
      }
      std::vector<std::string> f = split_words(value);
      if (f.size() < 3) return SdpError{line_error(line_number, "malformed m= line")};
      SdpMedia m;
      m.kind = f[0];
      // RFC 8866 5.14: "<port>/<number of ports>" is allowed; only the port matters here.
      std::string_view port = f[1];
      port = port.substr(0, port.find('/'));
      if (!sdp_number(port, m.port)) {
        return SdpError{line_error(line_number, "malformed m= port")};
      }
      m.protocol = f[2];
      m.formats.assign(f.begin() + 3, f.end());
      m.connection.clear();
      d.media.push_back(std::move(m));
      media_attributes = 0;
    } else if (type == 'c') {
      if (!d.media.empty()) d.media.back().connection = std::string(value);
    } else if (type == 'a') {
      size_t colon = value.find(':');
      std::string_view name = value.substr(0, colon);
      std::optional<std::string_view> attribute_value;
      if (colon != std::string_view::npos) attribute_value = value.substr(colon + 1);
      std::string_view v = attribute_value.value_or(std::string_view{});
      std::string error;

      if (d.media.empty()) {
        if (++session_attributes > kMaxAttributesPerSection) {
          return SdpError{line_error(line_number, "too many attributes")};
        }
        if (name == "group" && v.starts_with("BUNDLE")) {
          std::vector<std::string> words = split_words(v);
          d.bundle.assign(words.begin() + 1, words.end());
        } else if (name == "ice-lite") {
          d.transport.ice_lite = true;
        } else if (!apply_transport(d.transport, name, v, error)) {
          d.attributes.push_back(
              {std::string(name), attribute_value ? std::optional<std::string>(v) : std::nullopt});
        }
      } else {
        SdpMedia& m = d.media.back();
        if (++media_attributes > kMaxAttributesPerSection) {
          return SdpError{line_error(line_number, "too many attributes")};
        }
        if (name == "mid") {
          m.mid = std::string(v);
        } else if (name == "sctp-port") {
          uint16_t port = 0;
          if (!sdp_number(v, port)) error = "malformed sctp-port";
          m.sctp_port = port;
        } else if (name == "max-message-size") {
          uint64_t size = 0;
          if (!sdp_number(v, size)) error = "malformed max-message-size";
          m.max_message_size = size;
        } else if (name == "candidate") {
          if (m.candidates.size() >= kMaxSdpCandidatesPerMedia) {
            return SdpError{line_error(line_number, "too many candidates")};
          }
          if (auto c = Candidate::from_sdp(value)) m.candidates.push_back(std::move(*c));
        } else if (name == "end-of-candidates") {
          m.end_of_candidates = true;
        } else if (!apply_transport(m.transport, name, v, error)) {
          m.attributes.push_back(
              {std::string(name), attribute_value ? std::optional<std::string>(v) : std::nullopt});
        }
      }
      if (!error.empty()) return SdpError{line_error(line_number, error)};
    }
    // Other types (i=, u=, e=, p=, b=, t=, r=, z=, k=) carry nothing the engine negotiates.
  }
  if (!seen_version) return SdpError{"empty SDP"};
  if (!seen_origin) return SdpError{"SDP has no o= line"};
  return d;
}

namespace {

void write_transport(std::string& out, const SdpTransport& t) {
  if (t.ice_ufrag) out += "a=ice-ufrag:" + *t.ice_ufrag + "\r\n";
  if (t.ice_pwd) out += "a=ice-pwd:" + *t.ice_pwd + "\r\n";
  if (!t.ice_options.empty()) {
    out += "a=ice-options:";
    for (size_t i = 0; i < t.ice_options.size(); ++i) {
      if (i) out += ' ';
      out += t.ice_options[i];
    }
    out += "\r\n";
  }
  for (const SdpFingerprint& f : t.fingerprints) {
    out += "a=fingerprint:" + f.algorithm + " " + f.value + "\r\n";
  }
  if (t.setup) out += "a=setup:" + std::string(sdp_setup_name(*t.setup)) + "\r\n";
}

void write_attributes(std::string& out, const std::vector<SdpAttribute>& attributes) {
  for (const SdpAttribute& a : attributes) {
    out += "a=" + a.name;
    if (a.value) out += ":" + *a.value;
    out += "\r\n";
  }
}

}  // namespace

std::string write_sdp(const SessionDescription& d) {
  std::string out = "v=0\r\n";
  out += "o=" + d.origin_username + " " + std::to_string(d.session_id) + " " +
         std::to_string(d.session_version) + " " + d.origin_address + "\r\n";
  out += "s=" + d.session_name + "\r\n";
  out += "t=0 0\r\n";
  if (d.transport.ice_lite) out += "a=ice-lite\r\n";
  if (!d.bundle.empty()) {
    out += "a=group:BUNDLE";
    for (const std::string& mid : d.bundle)
      out += " " + mid;
    out += "\r\n";
  }
  write_transport(out, d.transport);
  write_attributes(out, d.attributes);
  for (const SdpMedia& m : d.media) {
    out += "m=" + m.kind + " " + std::to_string(m.port) + " " + m.protocol;
    for (const std::string& f : m.formats)
      out += " " + f;
    out += "\r\n";
    if (!m.connection.empty()) out += "c=" + m.connection + "\r\n";
    if (!m.mid.empty()) out += "a=mid:" + m.mid + "\r\n";
    write_transport(out, m.transport);
    write_attributes(out, m.attributes);
    if (m.sctp_port) out += "a=sctp-port:" + std::to_string(*m.sctp_port) + "\r\n";
    if (m.max_message_size) {
      out += "a=max-message-size:" + std::to_string(*m.max_message_size) + "\r\n";
    }
    for (const Candidate& c : m.candidates)
      out += "a=" + c.to_sdp() + "\r\n";
    if (m.end_of_candidates) out += "a=end-of-candidates\r\n";
  }
  return out;
}

}  // namespace vornalith::rtc
