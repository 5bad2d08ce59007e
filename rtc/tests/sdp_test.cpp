#include "rtc/sdp.hpp"

#include <gtest/gtest.h>

namespace vornalith::rtc {
namespace {

// A browser's first offer: audio and video before the data m-line, mDNS host candidates, a
// hidden related address, candidates and transport attributes repeated per m-line.
constexpr const char* kBrowserOffer =
    "v=0\r\n"
    "o=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0 1 2\r\n"
    "a=extmap-allow-mixed\r\n"
    "a=msid-semantic: WMS stream\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111 63\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=rtcp:9 IN IP4 0.0.0.0\r\n"
    "a=candidate:2999745851 1 udp 2122260223 9b36eaac-bb2e-49bb-bb78-21c41c499900.local 53710 "
    "typ host generation 0 network-id 1\r\n"
    "a=ice-ufrag:4ZcD\r\n"
    "a=ice-pwd:2/1muCWoOi3uLifh0NuRHlbM\r\n"
    "a=ice-options:trickle\r\n"
    "a=fingerprint:sha-256 75:74:5a:A6:A4:E5:52:F4:A7:67:4C:01:C7:EE:91:3F:21:3D:A2:E3:53:7B:6F:30:"
    "86:F2:30:AA:65:FB:04:24\r\n"
    "a=setup:actpass\r\n"
    "a=mid:0\r\n"
    "a=sendrecv\r\n"
    "a=rtcp-mux\r\n"
    "a=rtpmap:111 opus/48000/2\r\n"
    "a=fmtp:111 minptime=10;useinbandfec=1\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96 97\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:4ZcD\r\n"
    "a=ice-pwd:2/1muCWoOi3uLifh0NuRHlbM\r\n"
    "a=mid:1\r\n"
    "a=recvonly\r\n"
    "a=rtpmap:96 VP8/90000\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=candidate:2999745851 1 udp 2122260223 9b36eaac-bb2e-49bb-bb78-21c41c499900.local 53710 "
    "typ host generation 0 network-id 1\r\n"
    "a=candidate:842163049 1 udp 1677729535 203.0.113.9 61665 typ srflx raddr 0.0.0.0 rport 0 "
    "generation 0 network-id 1 network-cost 10\r\n"
    "a=ice-ufrag:4ZcD\r\n"
    "a=ice-pwd:2/1muCWoOi3uLifh0NuRHlbM\r\n"
    "a=ice-options:trickle\r\n"
    "a=fingerprint:sha-256 75:74:5A:A6:A4:E5:52:F4:A7:67:4C:01:C7:EE:91:3F:21:3D:A2:E3:53:7B:6F:30:"
    "86:F2:30:AA:65:FB:04:24\r\n"
    "a=setup:actpass\r\n"
    "a=mid:2\r\n"
    "a=sctp-port:5000\r\n"
    "a=max-message-size:262144\r\n";

// The offer the Python peer writes: session transport attributes after the m-line's own,
// pre-RFC 8841 sctpmap, LF line endings as Python hands them over.
constexpr const char* kPythonOffer =
    "v=0\n"
    "o=- 4006458032 4006458032 IN IP4 0.0.0.0\n"
    "s=-\n"
    "t=0 0\n"
    "a=group:BUNDLE 0\n"
    "a=msid-semantic:WMS *\n"
    "m=application 47123 DTLS/SCTP 5000\n"
    "c=IN IP4 192.0.2.2\n"
    "a=mid:0\n"
    "a=sctpmap:5000 webrtc-datachannel 65535\n"
    "a=max-message-size:65536\n"
    "a=candidate:f957a2332b1715da3b0ef8ba684454eb 1 udp 2130706431 192.0.2.2 47123 typ host\n"
    "a=candidate:d0bcf3d9c29a2bc887618212a1623bfa 1 udp 2130706431 fd00::2 57458 typ host\n"
    "a=end-of-candidates\n"
    "a=ice-ufrag:r1Gn\n"
    "a=ice-pwd:TmufANGneh9YfGzEb6ok0b\n"
    "a=fingerprint:sha-256 47:D2:7C:74:4F:C5:20:3E:2B:27:97:FB:7B:98:81:EA:AA:D5:C2:D4:77:36:B0:CF:"
    "50:8A:70:F9:48:41:1D:3F\n"
    "a=setup:actpass\n";

SessionDescription parse_ok(std::string_view text) {
  auto parsed = parse_sdp(text);
  if (auto* error = std::get_if<SdpError>(&parsed)) {
    ADD_FAILURE() << error->message;
    return {};
  }
  return std::get<SessionDescription>(std::move(parsed));
}

TEST(Sdp, ParsesBrowserOfferWithDataAfterMedia) {
  SessionDescription d = parse_ok(kBrowserOffer);
  EXPECT_EQ(d.session_id, 4611731400430051336u);
  EXPECT_EQ(d.bundle, (std::vector<std::string>{"0", "1", "2"}));
  ASSERT_EQ(d.media.size(), 3u);
  const SdpMedia* data = d.find_media("application");
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->mid, "2");
  EXPECT_EQ(data->sctp_port, 5000);
  EXPECT_EQ(data->max_message_size, 262144u);
  EXPECT_EQ(d.ice_ufrag(*data), "4ZcD");
  EXPECT_EQ(d.ice_pwd(*data), "2/1muCWoOi3uLifh0NuRHlbM");
  EXPECT_EQ(data->transport.ice_options, std::vector<std::string>{"trickle"});
  EXPECT_EQ(d.setup(*data), SdpSetup::kActpass);
  // The mDNS candidate is dropped; the server-reflexive one stays.
  ASSERT_EQ(data->candidates.size(), 1u);
  EXPECT_EQ(data->candidates[0].kind, CandidateKind::kServerReflexive);
  // Fingerprints compare in upper case whatever case the peer wrote.
  EXPECT_EQ(d.fingerprints(d.media[0]), d.fingerprints(*data));
  EXPECT_EQ(d.fingerprints(*data).at(0).algorithm, "sha-256");
  // Media attributes the model does not name are kept in order for the media work.
  const SdpMedia& audio = d.media[0];
  ASSERT_NE(audio.attribute("rtpmap"), nullptr);
  EXPECT_EQ(audio.attribute("rtpmap")->value, "111 opus/48000/2");
  EXPECT_FALSE(audio.attribute("rtcp-mux")->value);
  EXPECT_EQ(d.media[1].formats, (std::vector<std::string>{"96", "97"}));
}

TEST(Sdp, ParsesPythonPeerOffer) {
  SessionDescription d = parse_ok(kPythonOffer);
  ASSERT_EQ(d.media.size(), 1u);
  const SdpMedia& m = d.media[0];
  EXPECT_EQ(m.protocol, "DTLS/SCTP");
  EXPECT_FALSE(m.sctp_port);
  EXPECT_EQ(m.negotiated_sctp_port(), 5000);
  EXPECT_EQ(m.max_message_size, 65536u);
  EXPECT_EQ(m.candidates.size(), 2u);
  EXPECT_TRUE(m.end_of_candidates);
  EXPECT_EQ(d.ice_ufrag(m), "r1Gn");
  EXPECT_EQ(d.fingerprints(m).size(), 1u);
}

TEST(Sdp, WriteThenParseGivesTheSameDescription) {
  for (const char* text : {kBrowserOffer, kPythonOffer}) {
    SessionDescription d = parse_ok(text);
    std::string written = write_sdp(d);
    EXPECT_EQ(parse_ok(written), d) << written;
  }
}

TEST(Sdp, WritesWhatBrowsersExpect) {
  SessionDescription d;
  d.session_id = 42;
  d.session_version = 2;
  d.bundle = {"0"};
  SdpMedia m;
  m.mid = "0";
  m.transport.ice_ufrag = "uf";
  m.transport.ice_pwd = "passwordpasswordpassword";
  m.transport.ice_options = {"trickle"};
  m.transport.fingerprints.push_back({"sha-256", "AB:CD"});
  m.transport.setup = SdpSetup::kPassive;
  m.sctp_port = 5000;
  m.max_message_size = 262144;
  Endpoint host;
  ASSERT_TRUE(Endpoint::parse("127.0.0.1", 5555, host));
  m.candidates.push_back(Candidate::host(host));
  m.end_of_candidates = true;
  d.media.push_back(m);
  std::string text = write_sdp(d);
  EXPECT_TRUE(text.starts_with("v=0\r\no=- 42 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"));
  for (const char* line :
       {"a=group:BUNDLE 0\r\n", "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n",
        "c=IN IP4 0.0.0.0\r\n", "a=mid:0\r\n", "a=ice-ufrag:uf\r\n", "a=ice-options:trickle\r\n",
        "a=fingerprint:sha-256 AB:CD\r\n", "a=setup:passive\r\n", "a=sctp-port:5000\r\n",
        "a=max-message-size:262144\r\n", " 127.0.0.1 5555 typ host\r\n",
        "a=end-of-candidates\r\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(text.find("\n\n"), std::string::npos);
  EXPECT_EQ(text.back(), '\n');
}

TEST(Sdp, RefusesMalformedDescriptions) {
  struct Case {
    std::string text;
    const char* error;
  };
  const std::string head = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n";
  const std::string data = "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";
  const Case cases[] = {
      {"", "empty SDP"},
      {"o=- 1 1 IN IP4 0.0.0.0\r\n", "SDP does not start with v=0"},
      {"v=1\r\n", "SDP does not start with v=0"},
      {"v=0\r\ns=-\r\n", "SDP has no o= line"},
      {"v=0\r\no=- x 1 IN IP4 0.0.0.0\r\n", "SDP line 2: malformed o= line"},
      {"v=0\r\no=- 1 1 IN IP4\r\n", "SDP line 2: malformed o= line"},
      {head + "garbage\r\n", "SDP line 5: not a <type>=<value> line"},
      {head + "m=application 9\r\n", "SDP line 5: malformed m= line"},
      {head + "m=application 70000 UDP/DTLS/SCTP x\r\n", "SDP line 5: malformed m= port"},
      {head + data + "a=setup:holdconn\r\n", "SDP line 6: unknown setup role 'holdconn'"},
      {head + data + "a=fingerprint:sha-256\r\n", "SDP line 6: malformed fingerprint"},
      {head + data + "a=sctp-port:x\r\n", "SDP line 6: malformed sctp-port"},
      {head + data + "a=max-message-size:-1\r\n", "SDP line 6: malformed max-message-size"},
      {head + "a=" + std::string(kMaxSdpSize, 'x'), "SDP too large"},
      {head + data + "a=ice-pwd:\r\n", "SDP line 6: malformed ice-pwd"},
      {head + data + "a=ice-pwd:short+pwd/21charsxxxx\r\n", "SDP line 6: malformed ice-pwd"},
      {head + "a=ice-pwd:pass word with spaces 1234567\r\n", "SDP line 5: malformed ice-pwd"},
      {head + data + "a=ice-ufrag:abc\r\n", "SDP line 6: malformed ice-ufrag"},
      {head + data + "a=ice-ufrag:" + std::string(257, 'a') + "\r\n",
       "SDP line 6: malformed ice-ufrag"},
      {head + data + "a=mid:0\r1\r\n", "SDP line 6: control character in value"},
      {head + data + "a=mid:0\x01\r\n", "SDP line 6: control character in value"},
      {head + std::string("s=a\0b\r\n", 7), "SDP line 5: control character in value"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_sdp(c.text);
    ASSERT_TRUE(std::holds_alternative<SdpError>(parsed)) << c.text.substr(0, 80);
    EXPECT_EQ(std::get<SdpError>(parsed).message, c.error);
  }
}

TEST(Sdp, BoundsCountsAPeerControls) {
  std::string text = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\n";
  for (size_t i = 0; i <= kMaxSdpMediaLines; ++i)
    text += "m=audio 9 RTP/AVP 0\r\n";
  auto parsed = parse_sdp(text);
  ASSERT_TRUE(std::holds_alternative<SdpError>(parsed));
  EXPECT_NE(std::get<SdpError>(parsed).message.find("too many m= lines"), std::string::npos);

  text = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nm=application 9 UDP/DTLS/SCTP x\r\n";
  for (size_t i = 0; i <= kMaxSdpCandidatesPerMedia; ++i) {
    text += "a=candidate:1 1 udp 1 10.0.0.1 " + std::to_string(1000 + i) + " typ host\r\n";
  }
  parsed = parse_sdp(text);
  ASSERT_TRUE(std::holds_alternative<SdpError>(parsed));
  EXPECT_NE(std::get<SdpError>(parsed).message.find("too many candidates"), std::string::npos);
}

}  // namespace
}  // namespace vornalith::rtc
