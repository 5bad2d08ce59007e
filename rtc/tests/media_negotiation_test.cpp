#include "rtc/media_negotiation.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rtc/tests/browser_sdp.hpp"

namespace vornalith::rtc {
namespace {

const std::vector<Codec> kAllCodecs = {Codec::kAv1, Codec::kH265, Codec::kH264, Codec::kOpus};

SdpMedia media_line(std::string text) {
  if (auto at = text.find("%MID%"); at != std::string::npos) text.replace(at, 5, "0");
  auto parsed = parse_sdp("v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n" + text);
  if (auto* error = std::get_if<SdpError>(&parsed)) {
    ADD_FAILURE() << error->message;
    return {};
  }
  return std::get<SessionDescription>(parsed).media.at(0);
}

std::vector<std::string> values(const SdpMedia& m, const std::string& name) {
  std::vector<std::string> out;
  for (const SdpAttribute& a : m.attributes)
    if (a.name == name) out.push_back(a.value.value_or(""));
  return out;
}

const LocalSource kSource{1111, 2222, "cname0", "stream0", "track0"};

TEST(MediaNegotiation, AnswersABrowsersReceiveOnlyVideoSendOnly) {
  SdpMedia answer;
  auto media = answer_media(media_line(testing::kBrowserVideo), kAllCodecs, kSource, answer);
  ASSERT_TRUE(media);
  EXPECT_EQ(media->direction, Direction::kSendOnly);
  // AV1 before H.264 as configured; VP8, H.264 mode 0, red and ulpfec dropped; RTX kept.
  std::vector<std::pair<int, int>> pts;
  for (const PayloadParams& p : media->payloads)
    pts.emplace_back(p.pt, p.rtx_pt.value_or(0));
  EXPECT_EQ(pts, (std::vector<std::pair<int, int>>{{39, 40}, {102, 103}, {112, 113}}));
  EXPECT_EQ(media->payloads[1].profile_level_id, 0x42001fu);
  EXPECT_EQ(media->payloads[2].profile_level_id, 0x64001fu);
  EXPECT_TRUE(media->payloads[1].nack && media->payloads[1].pli && media->payloads[1].fir &&
              media->payloads[1].transport_cc);
  EXPECT_FALSE(media->payloads[0].fir) << "not offered for AV1";
  EXPECT_EQ(media->extensions, (RtpExtensionIds{9, 4, 2, 5}));
  EXPECT_TRUE(media->reduced_size_rtcp);

  EXPECT_EQ(answer.formats, (std::vector<std::string>{"39", "40", "102", "103", "112", "113"}));
  EXPECT_TRUE(answer.attribute("sendonly"));
  EXPECT_TRUE(answer.attribute("rtcp-mux"));
  EXPECT_EQ(values(answer, "extmap"),
            (std::vector<std::string>{
                "2 http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time",
                "4 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01",
                "5 http://www.webrtc.org/experiments/rtp-hdrext/playout-delay",
                "9 urn:ietf:params:rtp-hdrext:sdes:mid"}));
  EXPECT_EQ(values(answer, "fmtp"),
            (std::vector<std::string>{
                "39 level-idx=5;profile=0;tier=0", "40 apt=39",
                "102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f",
                "103 apt=102",
                "112 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=64001f",
                "113 apt=112"}));
  auto feedback = values(answer, "rtcp-fb");
  EXPECT_EQ(std::count(feedback.begin(), feedback.end(), "102 nack pli"), 1);
  EXPECT_EQ(std::count(feedback.begin(), feedback.end(), "102 ccm fir"), 1);
  for (const std::string& f : feedback)
    EXPECT_EQ(f.find("goog-remb"), std::string::npos);
  EXPECT_EQ(values(answer, "msid"), std::vector<std::string>{"stream0 track0"});
  EXPECT_EQ(values(answer, "ssrc-group"), std::vector<std::string>{"FID 1111 2222"});
  EXPECT_EQ(values(answer, "ssrc"),
            (std::vector<std::string>{"1111 cname:cname0", "1111 msid:stream0 track0",
                                      "2222 cname:cname0", "2222 msid:stream0 track0"}));
}

TEST(MediaNegotiation, AnswersABrowsersAudioWithOpusOnly) {
  SdpMedia answer;
  auto media = answer_media(media_line(testing::kBrowserAudio), kAllCodecs, kSource, answer);
  ASSERT_TRUE(media);
  ASSERT_EQ(media->payloads.size(), 1u);
  EXPECT_EQ(media->payloads[0].codec, Codec::kOpus);
  EXPECT_EQ(media->payloads[0].pt, 111);
  EXPECT_EQ(answer.formats, std::vector<std::string>{"111"});
  EXPECT_EQ(values(answer, "rtpmap"), std::vector<std::string>{"111 opus/48000/2"});
  EXPECT_EQ(values(answer, "fmtp"), std::vector<std::string>{"111 minptime=10;useinbandfec=1"});
  EXPECT_TRUE(values(answer, "ssrc-group").empty()) << "no RTX for audio";
}

TEST(MediaNegotiation, MatchesCodecParameters) {
  struct Case {
    const char* rtpmap;
    const char* fmtp;  // empty for none
    bool taken;
    std::optional<uint32_t> profile_level_id = std::nullopt;
  };
  const Case cases[] = {
      {"H264/90000", "packetization-mode=1;profile-level-id=42e01f", true, 0x42e01f},
      {"h264/90000", "profile-level-id=4d0032;packetization-mode=1", true, 0x4d0032},
      {"H264/90000", "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=640c34", true,
       0x640c34},
      {"H264/90000", "packetization-mode=1", true},
      {"H264/90000", "packetization-mode=0;profile-level-id=42e01f", false},
      {"H264/90000", "profile-level-id=42e01f", false},                       // mode 0 when absent
      {"H264/90000", "packetization-mode=1;profile-level-id=f4001f", false},  // High 4:4:4
      {"H264/90000", "packetization-mode=1;profile-level-id=42e0", false},
      {"H264/90000", "packetization-mode=1;profile-level-id=zz001f", false},
      {"H264/8000", "packetization-mode=1", false},
      {"AV1/90000", "", true},
      {"AV1/90000", "profile=1", false},
      {"H265/90000", "level-id=93;profile-id=1;tier-flag=0;tx-mode=SRST", true},
      {"H265/90000", "profile-id=2", false},
      {"opus/48000/2", "", true},
      {"opus/48000", "", false},
      {"VP9/90000", "profile-id=0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.rtpmap) + " " + c.fmtp);
    bool audio = std::string(c.rtpmap).starts_with("opus");
    std::string text = std::string("m=") + (audio ? "audio" : "video") +
                       " 9 UDP/TLS/RTP/SAVPF 100\r\na=mid:0\r\na=recvonly\r\na=rtpmap:100 " +
                       c.rtpmap + "\r\n";
    if (*c.fmtp) text += std::string("a=fmtp:100 ") + c.fmtp + "\r\n";
    SdpMedia answer;
    auto media = answer_media(media_line(text), kAllCodecs, kSource, answer);
    ASSERT_EQ(media.has_value(), c.taken);
    if (!media) continue;
    EXPECT_EQ(media->payloads.at(0).profile_level_id, c.profile_level_id);
    EXPECT_EQ(media->payloads.at(0).fmtp, c.fmtp) << "parameters are answered as offered";
  }
}

TEST(MediaNegotiation, FollowsTheOfferedDirectionAndSources) {
  struct Case {
    const char* attribute;
    Direction answered;
    bool writes_sources;
  };
  const Case cases[] = {
      {"a=recvonly\r\n", Direction::kSendOnly, true},
      {"a=sendrecv\r\n", Direction::kSendRecv, true},
      {"", Direction::kSendRecv, true},
      {"a=sendonly\r\n", Direction::kRecvOnly, false},
      {"a=inactive\r\n", Direction::kInactive, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attribute);
    std::string text = std::string("m=video 9 UDP/TLS/RTP/SAVPF 96 97\r\na=mid:v\r\n") +
                       "a=extmap:5 http://www.webrtc.org/experiments/rtp-hdrext/playout-delay\r\n" +
                       c.attribute +
                       "a=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1\r\n"
                       "a=rtpmap:97 rtx/90000\r\na=fmtp:97 apt=96\r\n"
                       "a=ssrc-group:FID 10 11\r\na=ssrc:10 cname:x\r\na=ssrc:11 cname:x\r\n";
    SdpMedia answer;
    auto media = answer_media(media_line(text), kAllCodecs, kSource, answer);
    ASSERT_TRUE(media);
    EXPECT_EQ(media->mid, "v");
    EXPECT_EQ(media->direction, c.answered);
    EXPECT_TRUE(answer.attribute(direction_name(c.answered)));
    EXPECT_EQ(media->remote_ssrcs, std::vector<uint32_t>{10});
    EXPECT_EQ(media->remote_rtx, (std::vector<std::pair<uint32_t, uint32_t>>{{10, 11}}));
    EXPECT_EQ(values(answer, "ssrc").empty(), !c.writes_sources);
    // Playout delay limits are the sender's: answered only where the engine sends video.
    EXPECT_EQ(media->extensions.playout_delay, c.writes_sources ? 5 : 0);
    EXPECT_EQ(values(answer, "extmap").empty(), !c.writes_sources);
  }
}

TEST(MediaNegotiation, AnswersNoPlayoutDelayForAudio) {
  SdpMedia answer;
  auto media = answer_media(
      media_line("m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:a\r\na=recvonly\r\n"
                 "a=extmap:5 http://www.webrtc.org/experiments/rtp-hdrext/playout-delay\r\n"
                 "a=rtpmap:111 opus/48000/2\r\n"),
      kAllCodecs, kSource, answer);
  ASSERT_TRUE(media);
  EXPECT_EQ(media->extensions, RtpExtensionIds{});
  EXPECT_TRUE(values(answer, "extmap").empty());
}

TEST(MediaNegotiation, RejectsLinesWithNothingInCommon) {
  SdpMedia answer;
  EXPECT_FALSE(answer_media(media_line(testing::kBrowserVideo), {Codec::kOpus}, kSource, answer));
  EXPECT_FALSE(answer_media(media_line(testing::kBrowserAudio), {Codec::kH264}, kSource, answer));
  SdpMedia rejected = media_line(testing::kBrowserVideo);
  rejected.port = 0;
  EXPECT_FALSE(answer_media(rejected, kAllCodecs, kSource, answer));
  EXPECT_FALSE(answer_media(media_line("m=text 9 RTP/AVP 98\r\na=rtpmap:98 t140/1000\r\n"),
                            kAllCodecs, kSource, answer));
}

// The agent offers; the desktop answers with a subset; the agent reads the answer back.
TEST(MediaNegotiation, OfferAnswerRoundTrip) {
  SdpMedia offer = offer_media(MediaKind::kVideo, Direction::kRecvOnly, kAllCodecs, {});
  offer.mid = "0";
  EXPECT_TRUE(offer.attribute("recvonly"));
  EXPECT_TRUE(values(offer, "ssrc").empty()) << "a receive-only line sends nothing";

  SdpMedia answer;
  auto at_desktop = answer_media(offer, {Codec::kH264}, kSource, answer);
  ASSERT_TRUE(at_desktop);
  answer.mid = "0";
  auto at_agent = accept_media_answer(offer, answer);
  ASSERT_TRUE(at_agent);
  EXPECT_EQ(at_agent->direction, Direction::kRecvOnly);
  EXPECT_EQ(at_agent->payloads, at_desktop->payloads);
  EXPECT_EQ(at_agent->extensions, at_desktop->extensions);
  EXPECT_EQ(at_agent->remote_ssrcs, std::vector<uint32_t>{kSource.ssrc});
  ASSERT_EQ(at_agent->payloads.size(), 2u);
  EXPECT_EQ(at_agent->payloads[0].profile_level_id, 0x64001fu);

  // An answer may not name a payload type the offer did not, nor widen the direction.
  SdpMedia changed = answer;
  for (SdpAttribute& a : changed.attributes) {
    if (a.name == "sendonly") a.name = "sendrecv";
  }
  changed.formats.push_back("120");
  changed.attributes.push_back({"rtpmap", "120 H264/90000"});
  changed.attributes.push_back({"fmtp", "120 packetization-mode=1"});
  auto narrowed = accept_media_answer(offer, changed);
  ASSERT_TRUE(narrowed);
  EXPECT_EQ(narrowed->direction, Direction::kRecvOnly);
  EXPECT_EQ(narrowed->payloads.size(), 2u);

  answer.port = 0;
  EXPECT_FALSE(accept_media_answer(offer, answer));
}

}  // namespace
}  // namespace vornalith::rtc
