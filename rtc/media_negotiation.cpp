#include "rtc/media_negotiation.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <string_view>

#include "rtc/detail/number.hpp"

namespace vornalith::rtc {

std::string_view media_kind_name(MediaKind kind) {
  return kind == MediaKind::kAudio ? "audio" : "video";
}

std::string_view direction_name(Direction direction) {
  switch (direction) {
    case Direction::kSendRecv:
      return "sendrecv";
    case Direction::kSendOnly:
      return "sendonly";
    case Direction::kRecvOnly:
      return "recvonly";
    case Direction::kInactive:
      return "inactive";
  }
  return "inactive";
}

Direction reversed(Direction direction) {
  if (direction == Direction::kSendOnly) return Direction::kRecvOnly;
  if (direction == Direction::kRecvOnly) return Direction::kSendOnly;
  return direction;
}

bool sends(Direction direction) {
  return direction == Direction::kSendRecv || direction == Direction::kSendOnly;
}

bool receives(Direction direction) {
  return direction == Direction::kSendRecv || direction == Direction::kRecvOnly;
}

std::string_view codec_name(Codec codec) {
  switch (codec) {
    case Codec::kAv1:
      return "AV1";
    case Codec::kH265:
      return "H265";
    case Codec::kH264:
      return "H264";
    case Codec::kOpus:
      return "opus";
  }
  return "H264";
}

MediaKind codec_kind(Codec codec) {
  return codec == Codec::kOpus ? MediaKind::kAudio : MediaKind::kVideo;
}

namespace {

// RFC 8285 4.2: one-byte header extension ids are 1 to 14; the engine writes no two-byte headers.
constexpr uint8_t kMaxOneByteExtensionId = 14;
// A payload type is 7 bits (RFC 3550 5.1).
constexpr unsigned kMaxPayloadType = 127;
constexpr size_t kMaxNumberLength = 10;

// The payload types and parameters the engine offers for each codec.
struct OfferedFormat {
  Codec codec;
  uint8_t pt;
  uint8_t rtx_pt;  // 0 for none
  const char* fmtp;
};
constexpr OfferedFormat kOfferedFormats[] = {
    {Codec::kAv1, 45, 46, "level-idx=5;profile=0;tier=0"},
    {Codec::kH265, 49, 50, "level-id=93;profile-id=1;tier-flag=0;tx-mode=SRST"},
    {Codec::kH264, 112, 113,
     "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=64001f"},
    {Codec::kH264, 106, 107,
     "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f"},
    {Codec::kOpus, 111, 0, "minptime=10;useinbandfec=1"},
};
constexpr uint8_t kOfferedMidId = 1;
constexpr uint8_t kOfferedAbsSendTimeId = 2;
constexpr uint8_t kOfferedTransportCcId = 3;

template <typename T>
bool number(std::string_view text, T& out) {
  return detail::parse_number(text, out, kMaxNumberLength);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// "<first> <rest>" split at the first space.
std::pair<std::string_view, std::string_view> split_first(std::string_view s) {
  s = trim(s);
  size_t space = s.find(' ');
  if (space == std::string_view::npos) return {s, {}};
  return {s.substr(0, space), trim(s.substr(space + 1))};
}

// "a=b;c=d" (RFC 8866 6.15 leaves the syntax to the format; every codec here uses this one).
std::map<std::string, std::string, std::less<>> fmtp_params(std::string_view text) {
  std::map<std::string, std::string, std::less<>> out;
  while (!text.empty()) {
    size_t semi = text.find(';');
    std::string_view item = trim(text.substr(0, semi));
    text = semi == std::string_view::npos ? std::string_view{} : text.substr(semi + 1);
    size_t eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key(trim(item.substr(0, eq)));
    for (char& c : key)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    out[key] = std::string(trim(item.substr(eq + 1)));
  }
  return out;
}

std::optional<uint32_t> hex24(std::string_view text) {
  if (text.size() != 6) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    int digit = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
    if (digit < 0) return std::nullopt;
    value = value << 4 | static_cast<uint32_t>(digit);
  }
  return value;
}

// H.264 profiles a desktop encoder's stream fits (RFC 6184 8.1 profile_idc): Baseline (a
// constrained-baseline stream decodes on any baseline decoder), Main and High.
constexpr uint32_t kProfileBaseline = 66;
constexpr uint32_t kProfileMain = 77;
constexpr uint32_t kProfileHigh = 100;

struct Format {
  uint8_t pt = 0;
  std::string name;
  uint32_t clock = 0;
  uint8_t channels = 0;
  std::string fmtp;
  std::set<std::string> feedback;  // "nack", "nack pli", "ccm fir", "transport-cc", ...
};

// What one media line says about its formats, extensions and sources.
struct ParsedLine {
  std::vector<Format> formats;                // in m-line order
  std::map<uint8_t, uint8_t> rtx_for;         // apt -> rtx payload type
  std::map<std::string, uint8_t> extensions;  // uri -> id
  std::vector<uint32_t> ssrcs;                // in order of first mention
  std::vector<std::pair<uint32_t, uint32_t>> fid;
  bool rsize = false;

  const Format* format(uint8_t pt) const {
    for (const Format& f : formats)
      if (f.pt == pt) return &f;
    return nullptr;
  }
};

ParsedLine parse_line(const SdpMedia& m) {
  ParsedLine line;
  std::map<uint8_t, Format> by_pt;
  std::vector<uint8_t> order;
  for (const std::string& f : m.formats) {
    uint8_t pt = 0;
    if (number(f, pt) && pt <= kMaxPayloadType && !by_pt.contains(pt)) {
      by_pt[pt].pt = pt;
      order.push_back(pt);
    }
  }
  std::set<std::string> any_feedback;
  for (const SdpAttribute& a : m.attributes) {
    std::string_view v = a.value ? std::string_view(*a.value) : std::string_view{};
    auto [head, rest] = split_first(v);
    if (a.name == "rtcp-rsize") {
      line.rsize = true;
    } else if (a.name == "rtpmap" || a.name == "fmtp" || a.name == "rtcp-fb") {
      if (a.name == "rtcp-fb" && head == "*") {
        any_feedback.insert(std::string(rest));
        continue;
      }
      uint8_t pt = 0;
      if (!number(head, pt)) continue;
      auto it = by_pt.find(pt);
      if (it == by_pt.end()) continue;  // attributes for formats the m-line does not list
      Format& f = it->second;
      if (a.name == "fmtp") {
        f.fmtp = std::string(rest);
      } else if (a.name == "rtcp-fb") {
        f.feedback.insert(std::string(rest));
      } else {
        // "<encoding name>/<clock rate>[/<channels>]"
        size_t slash = rest.find('/');
        if (slash == std::string_view::npos) continue;
        f.name = std::string(rest.substr(0, slash));
        std::string_view clock = rest.substr(slash + 1);
        size_t slash2 = clock.find('/');
        if (slash2 != std::string_view::npos) {
          (void)number(clock.substr(slash2 + 1), f.channels);
          clock = clock.substr(0, slash2);
        }
        (void)number(clock, f.clock);
      }
    } else if (a.name == "extmap") {
      auto [id_text, uri_and_attributes] = std::pair{head, rest};
      id_text = id_text.substr(0, id_text.find('/'));  // "<id>/<direction>"
      uint8_t id = 0;
      if (!number(id_text, id) || id == 0 || id > kMaxOneByteExtensionId) continue;
      std::string uri(split_first(uri_and_attributes).first);
      if (!uri.empty() && !line.extensions.contains(uri)) line.extensions[uri] = id;
    } else if (a.name == "ssrc") {
      uint32_t ssrc = 0;
      if (!number(head, ssrc)) continue;
      if (std::find(line.ssrcs.begin(), line.ssrcs.end(), ssrc) == line.ssrcs.end()) {
        line.ssrcs.push_back(ssrc);
      }
    } else if (a.name == "ssrc-group") {
      if (head != "FID") continue;
      auto [first, second] = split_first(rest);
      uint32_t media = 0, rtx = 0;
      if (number(first, media) && number(split_first(second).first, rtx)) {
        line.fid.emplace_back(media, rtx);
      }
    }
  }
  for (uint8_t pt : order) {
    Format& f = by_pt[pt];
    f.feedback.insert(any_feedback.begin(), any_feedback.end());
    line.formats.push_back(f);
  }
  for (const Format& f : line.formats) {
    if (!iequals(f.name, "rtx")) continue;
    auto params = fmtp_params(f.fmtp);
    uint8_t apt = 0;
    auto it = params.find("apt");
    if (it == params.end() || !number(it->second, apt)) continue;
    const Format* base = line.format(apt);
    if (base && base->clock == f.clock && !line.rtx_for.contains(apt)) line.rtx_for[apt] = f.pt;
  }
  return line;
}

// The codec of a format the engine can send and receive, with its parameters; nothing for
// formats it does not take (red, ulpfec, VP8, H.264 in packetization mode 0, other profiles).
std::optional<PayloadParams> usable(const Format& f) {
  PayloadParams p;
  p.pt = f.pt;
  p.fmtp = f.fmtp;
  p.clock_rate = f.clock;
  auto params = fmtp_params(f.fmtp);
  auto param = [&](const char* key) -> std::optional<std::string> {
    auto it = params.find(key);
    return it == params.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  if (iequals(f.name, "AV1") && f.clock == 90000) {
    // The AV1 RTP payload format: profile 0 (Main) is what the desktop's encoders make.
    if (auto profile = param("profile"); profile && *profile != "0") return std::nullopt;
    p.codec = Codec::kAv1;
  } else if (iequals(f.name, "H265") && f.clock == 90000) {
    // RFC 7798 7.1: profile-id 1 (Main) when absent.
    if (auto profile = param("profile-id"); profile && *profile != "1") return std::nullopt;
    p.codec = Codec::kH265;
  } else if (iequals(f.name, "H264") && f.clock == 90000) {
    // RFC 6184 8.1: mode 0 (single NAL units only) when absent; the engine fragments (FU-A).
    if (param("packetization-mode") != "1") return std::nullopt;
    if (auto plid = param("profile-level-id")) {
      auto value = hex24(*plid);
      if (!value) return std::nullopt;
      uint32_t profile_idc = *value >> 16;
      if (profile_idc != kProfileBaseline && profile_idc != kProfileMain &&
          profile_idc != kProfileHigh) {
        return std::nullopt;
      }
      p.profile_level_id = value;
    }
    p.codec = Codec::kH264;
  } else if (iequals(f.name, "opus") && f.clock == 48000 && f.channels == 2) {
    // RFC 7587 7: always "opus/48000/2".
    p.codec = Codec::kOpus;
    p.channels = 2;
  } else {
    return std::nullopt;
  }
  p.nack = f.feedback.contains("nack");
  p.pli = f.feedback.contains("nack pli");
  p.fir = f.feedback.contains("ccm fir");
  p.transport_cc = f.feedback.contains("transport-cc");
  return p;
}

RtpExtensionIds extension_ids(const ParsedLine& line) {
  RtpExtensionIds ids;
  auto id = [&](const char* uri) {
    auto it = line.extensions.find(uri);
    return it == line.extensions.end() ? uint8_t{0} : it->second;
  };
  ids.mid = id(kMidExtensionUri);
  ids.transport_cc = id(kTransportCcExtensionUri);
  ids.abs_send_time = id(kAbsSendTimeExtensionUri);
  ids.playout_delay = id(kPlayoutDelayExtensionUri);
  return ids;
}

void remote_sources(const ParsedLine& line, NegotiatedMedia& out) {
  out.remote_rtx = line.fid;
  for (uint32_t ssrc : line.ssrcs) {
    bool is_rtx = std::any_of(line.fid.begin(), line.fid.end(),
                              [&](const auto& pair) { return pair.second == ssrc; });
    if (!is_rtx) out.remote_ssrcs.push_back(ssrc);
  }
}

// The media attributes of a line the engine writes, Chromium's order: extensions, direction,
// msid, rtcp-mux, formats with their feedback and parameters, then sources.
void write_media_attributes(SdpMedia& m, const NegotiatedMedia& media, const LocalSource& source,
                            bool rsize) {
  m.formats.clear();
  m.attributes.clear();
  auto add = [&](std::string name, std::optional<std::string> value = std::nullopt) {
    m.attributes.push_back({std::move(name), std::move(value)});
  };
  std::vector<std::pair<uint8_t, const char*>> extensions;
  if (media.extensions.mid) extensions.emplace_back(media.extensions.mid, kMidExtensionUri);
  if (media.extensions.abs_send_time) {
    extensions.emplace_back(media.extensions.abs_send_time, kAbsSendTimeExtensionUri);
  }
  if (media.extensions.transport_cc) {
    extensions.emplace_back(media.extensions.transport_cc, kTransportCcExtensionUri);
  }
  if (media.extensions.playout_delay) {
    extensions.emplace_back(media.extensions.playout_delay, kPlayoutDelayExtensionUri);
  }
  std::sort(extensions.begin(), extensions.end());
  for (const auto& [id, uri] : extensions)
    add("extmap", std::to_string(id) + " " + uri);
  add(std::string(direction_name(media.direction)));
  bool sending = sends(media.direction) && source.ssrc != 0;
  if (sending) add("msid", source.stream_id + " " + source.track_id);
  add("rtcp-mux");
  if (rsize) add("rtcp-rsize");
  bool any_rtx = false;
  for (const PayloadParams& p : media.payloads) {
    std::string pt = std::to_string(p.pt);
    m.formats.push_back(pt);
    std::string map =
        pt + " " + std::string(codec_name(p.codec)) + "/" + std::to_string(p.clock_rate);
    if (p.channels) map += "/" + std::to_string(p.channels);
    add("rtpmap", map);
    if (p.transport_cc) add("rtcp-fb", pt + " transport-cc");
    if (p.fir) add("rtcp-fb", pt + " ccm fir");
    if (p.nack) add("rtcp-fb", pt + " nack");
    if (p.pli) add("rtcp-fb", pt + " nack pli");
    if (!p.fmtp.empty()) add("fmtp", pt + " " + p.fmtp);
    if (p.rtx_pt) {
      any_rtx = true;
      std::string rtx = std::to_string(*p.rtx_pt);
      m.formats.push_back(rtx);
      add("rtpmap", rtx + " rtx/" + std::to_string(p.clock_rate));
      add("fmtp", rtx + " apt=" + pt);
    }
  }
  if (!sending) return;
  bool with_rtx = any_rtx && source.rtx_ssrc != 0;
  if (with_rtx) {
    add("ssrc-group", "FID " + std::to_string(source.ssrc) + " " + std::to_string(source.rtx_ssrc));
  }
  for (uint32_t ssrc : {source.ssrc, with_rtx ? source.rtx_ssrc : 0u}) {
    if (ssrc == 0) continue;
    add("ssrc", std::to_string(ssrc) + " cname:" + source.cname);
    add("ssrc", std::to_string(ssrc) + " msid:" + source.stream_id + " " + source.track_id);
  }
}

std::optional<MediaKind> kind_of(const SdpMedia& m) {
  if (m.kind == "audio") return MediaKind::kAudio;
  if (m.kind == "video") return MediaKind::kVideo;
  return std::nullopt;
}

}  // namespace

Direction media_direction(const SdpMedia& m) {
  for (const SdpAttribute& a : m.attributes) {
    if (a.value) continue;
    for (Direction d :
         {Direction::kSendRecv, Direction::kSendOnly, Direction::kRecvOnly, Direction::kInactive}) {
      if (a.name == direction_name(d)) return d;
    }
  }
  return Direction::kSendRecv;
}

std::optional<NegotiatedMedia> answer_media(const SdpMedia& offered,
                                            const std::vector<Codec>& codecs,
                                            const LocalSource& source, SdpMedia& answer) {
  auto kind = kind_of(offered);
  if (!kind || offered.port == 0) return std::nullopt;
  ParsedLine line = parse_line(offered);
  NegotiatedMedia media;
  media.mid = offered.mid;
  media.kind = *kind;
  // RFC 3264 6.1: the answer's direction mirrors the offer's.
  media.direction = reversed(media_direction(offered));
  for (Codec codec : codecs) {
    if (codec_kind(codec) != *kind) continue;
    for (const Format& f : line.formats) {
      auto p = usable(f);
      if (!p || p->codec != codec) continue;
      if (auto rtx = line.rtx_for.find(f.pt); rtx != line.rtx_for.end()) p->rtx_pt = rtx->second;
      media.payloads.push_back(std::move(*p));
    }
  }
  if (media.payloads.empty()) return std::nullopt;
  media.extensions = extension_ids(line);
  // The playout delay limits are the sender's to give, and only video has them.
  if (media.kind != MediaKind::kVideo || !sends(media.direction))
    media.extensions.playout_delay = 0;
  media.reduced_size_rtcp = line.rsize;
  remote_sources(line, media);
  answer.kind = offered.kind;
  answer.protocol = offered.protocol;
  write_media_attributes(answer, media, source, line.rsize);
  return media;
}

SdpMedia offer_media(MediaKind kind, Direction direction, const std::vector<Codec>& codecs,
                     const LocalSource& source) {
  NegotiatedMedia media;
  media.kind = kind;
  media.direction = direction;
  for (Codec codec : codecs) {
    if (codec_kind(codec) != kind) continue;
    for (const OfferedFormat& f : kOfferedFormats) {
      if (f.codec != codec) continue;
      PayloadParams p;
      p.pt = f.pt;
      p.codec = codec;
      p.clock_rate = codec == Codec::kOpus ? 48000 : 90000;
      p.channels = codec == Codec::kOpus ? 2 : 0;
      p.fmtp = f.fmtp;
      if (f.rtx_pt) p.rtx_pt = f.rtx_pt;
      p.nack = p.pli = p.fir = codec != Codec::kOpus;
      p.transport_cc = true;
      media.payloads.push_back(std::move(p));
    }
  }
  media.extensions = {kOfferedMidId, kOfferedTransportCcId, kOfferedAbsSendTimeId};
  SdpMedia m;
  m.kind = std::string(media_kind_name(kind));
  m.protocol = "UDP/TLS/RTP/SAVPF";
  write_media_attributes(m, media, source, false);
  return m;
}

std::optional<NegotiatedMedia> accept_media_answer(const SdpMedia& offered,
                                                   const SdpMedia& answer) {
  auto kind = kind_of(offered);
  if (!kind || answer.port == 0 || kind_of(answer) != kind) return std::nullopt;
  ParsedLine ours = parse_line(offered);
  ParsedLine theirs = parse_line(answer);
  NegotiatedMedia media;
  media.mid = offered.mid;
  media.kind = *kind;
  Direction offered_direction = media_direction(offered);
  Direction answered = reversed(media_direction(answer));
  // RFC 3264 6.1: an answer may narrow the offered direction, never widen it.
  bool send = sends(offered_direction) && sends(answered);
  bool receive = receives(offered_direction) && receives(answered);
  media.direction = send && receive ? Direction::kSendRecv
                    : send          ? Direction::kSendOnly
                    : receive       ? Direction::kRecvOnly
                                    : Direction::kInactive;
  for (const Format& f : theirs.formats) {
    const Format* offered_format = ours.format(f.pt);
    if (offered_format == nullptr) continue;  // RFC 3264 6.1: only offered payload types
    auto p = usable(f);
    auto mine = usable(*offered_format);
    if (!p || !mine || p->codec != mine->codec) continue;
    auto rtx = theirs.rtx_for.find(f.pt);
    auto our_rtx = ours.rtx_for.find(f.pt);
    if (rtx != theirs.rtx_for.end() && our_rtx != ours.rtx_for.end() &&
        rtx->second == our_rtx->second) {
      p->rtx_pt = rtx->second;
    }
    media.payloads.push_back(std::move(*p));
  }
  if (media.payloads.empty()) return std::nullopt;
  RtpExtensionIds offered_ids = extension_ids(ours);
  RtpExtensionIds answered_ids = extension_ids(theirs);
  auto agree = [](uint8_t a, uint8_t b) { return a == b ? a : uint8_t{0}; };
  media.extensions = {agree(offered_ids.mid, answered_ids.mid),
                      agree(offered_ids.transport_cc, answered_ids.transport_cc),
                      agree(offered_ids.abs_send_time, answered_ids.abs_send_time)};
  media.reduced_size_rtcp = theirs.rsize;
  remote_sources(theirs, media);
  return media;
}

}  // namespace vornalith::rtc
