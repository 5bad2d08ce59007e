#include "rtc/engine.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "rtc/tests/browser_sdp.hpp"
#include "rtc/tests/helpers.hpp"
#include "rtc/tests/sim_network.hpp"

namespace vornalith::rtc {
namespace {

using namespace std::chrono_literals;
using testing::SimNetwork;

using testing::kBrowserAudio;
using testing::kBrowserVideo;
using testing::of;

std::vector<std::string> ice_states(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : of<IceStateChanged>(events))
    out.push_back(e.state);
  return out;
}

bool has_state(const SimNetwork::Peer& peer, const std::string& state) {
  auto states = ice_states(peer.events);
  return std::find(states.begin(), states.end(), state) != states.end();
}

// Two engines on a simulated network, `a` offering.
struct EnginePair {
  explicit EnginePair(EngineConfig b_config = {}) : b(std::move(b_config)) {}
  Engine a, b;
  SimNetwork net;
  SimNetwork::Peer& pa = net.add(a, Endpoint::v4(0x0a000001, 1000));
  SimNetwork::Peer& pb = net.add(b, Endpoint::v4(0x0a000002, 2000));

  bool open(ChannelId id) {
    SimNetwork::negotiate(a, b);
    return net.run(
               [&] {
                 return !of<ChannelOpen>(pa.events).empty() && !of<ChannelOpen>(pb.events).empty();
               },
               30s) &&
           of<ChannelOpen>(pa.events)[0].id == id;
  }
};

TEST(Engine, ConnectsOpensChannelsBothWaysAndCloses) {
  EnginePair pair;
  ChannelId from_a = pair.a.create_channel("control");
  ASSERT_TRUE(pair.open(from_a));
  EXPECT_EQ(ice_states(pair.pa.events).front(), "checking");
  EXPECT_TRUE(has_state(pair.pa, "connected"));
  EXPECT_TRUE(has_state(pair.pb, "connected"));
  EXPECT_EQ(of<Connected>(pair.pa.events).size(), 1u);
  EXPECT_EQ(of<Connected>(pair.pb.events).size(), 1u);
  ChannelId at_b = of<ChannelOpen>(pair.pb.events)[0].id;
  EXPECT_EQ(of<ChannelOpen>(pair.pb.events)[0].label, "control");
  EXPECT_TRUE(pair.a.srtp_keys());

  ChannelId from_b = pair.b.create_channel("ssh");
  ASSERT_TRUE(pair.net.run([&] { return of<ChannelOpen>(pair.pa.events).size() == 2; }, 5s));
  ChannelId ssh_at_a = of<ChannelOpen>(pair.pa.events)[1].id;

  const std::vector<std::pair<Bytes, bool>> messages = {
      {Bytes{}, false}, {Bytes{'x'}, false}, {Bytes{}, true}, {Bytes(kMaxMessageSize, 0xab), true}};
  for (const auto& [bytes, binary] : messages) {
    ASSERT_EQ(pair.a.channel(from_a)->write(bytes, binary).status, WriteStatus::kWritten);
    ASSERT_EQ(pair.b.channel(from_b)->write(bytes, binary).status, WriteStatus::kWritten);
  }
  ASSERT_TRUE(pair.net.run(
      [&] {
        return of<ChannelData>(pair.pa.events).size() == messages.size() &&
               of<ChannelData>(pair.pb.events).size() == messages.size();
      },
      10s));
  for (size_t i = 0; i < messages.size(); ++i) {
    auto at_a = of<ChannelData>(pair.pa.events)[i];
    auto at_b_data = of<ChannelData>(pair.pb.events)[i];
    EXPECT_EQ(at_a.id, ssh_at_a);
    EXPECT_EQ(at_b_data.id, at_b);
    EXPECT_EQ(at_a.bytes, messages[i].first);
    EXPECT_EQ(at_a.binary, messages[i].second);
    EXPECT_EQ(at_b_data.bytes, messages[i].first);
    EXPECT_EQ(at_b_data.binary, messages[i].second);
  }

  pair.b.close_channel(at_b);  // closed by the side that did not open it
  pair.a.close_channel(ssh_at_a);
  ASSERT_TRUE(pair.net.run(
      [&] {
        return of<ChannelClosed>(pair.pa.events).size() == 2 &&
               of<ChannelClosed>(pair.pb.events).size() == 2;
      },
      5s));
  EXPECT_FALSE(pair.a.channel(from_a));
  EXPECT_TRUE(pair.a.is_alive() && pair.b.is_alive());
  EXPECT_TRUE(pair.pa.errors.empty() && pair.pb.errors.empty());
}

#ifdef VORNALITH_SANITIZE_BUILD
constexpr size_t kTransferBytes = 4 * 1024 * 1024;
#else
constexpr size_t kTransferBytes = 64 * 1024 * 1024;
#endif

TEST(Engine, Moves64MiBInOrderThroughLossReorderingAndDuplication) {
  EnginePair pair;
  ChannelId id = pair.a.create_channel("bulk");
  ASSERT_TRUE(pair.open(id));
  pair.net.conditions.loss = 0.01;
  pair.net.conditions.duplicate = 0.01;
  pair.net.conditions.reorder = 0.02;

  constexpr size_t kChunk = 64 * 1024;
  auto byte_at = [](size_t i) { return static_cast<uint8_t>((i * 131) ^ (i >> 16)); };
  size_t written = 0;
  size_t received = 0;
  bool in_order = true;
  pair.pb.on_event = [&](Event& e) {
    if (auto* data = std::get_if<ChannelData>(&e)) {
      for (uint8_t b : data->bytes)
        in_order &= b == byte_at(received++);
    }
  };
  Bytes chunk(kChunk);
  pair.net.on_turn = [&] {
    while (written < kTransferBytes) {
      size_t n = std::min(kChunk, kTransferBytes - written);
      for (size_t i = 0; i < n; ++i)
        chunk[i] = byte_at(written + i);
      auto result = pair.a.channel(id)->write(std::span(chunk.data(), n), true);
      if (result.status != WriteStatus::kWritten) break;
      written += n;
    }
  };
  ASSERT_TRUE(pair.net.run([&] { return received == kTransferBytes; }, 10min))
      << received << " of " << kTransferBytes;
  EXPECT_TRUE(in_order);
  EXPECT_LE(pair.a.channel(id)->buffered_amount(), kSharedSendLimit);
  EXPECT_TRUE(pair.pa.errors.empty() && pair.pb.errors.empty());
}

TEST(Engine, ConsentLossDisconnectsThenRecoversOrFails) {
  EnginePair pair;
  ChannelId id = pair.a.create_channel("c");
  ASSERT_TRUE(pair.open(id));
  ASSERT_TRUE(pair.net.run([&] { return has_state(pair.pa, "completed"); }, 10s));
  pair.pa.events.clear();

  pair.net.conditions.blocked = true;
  ASSERT_TRUE(pair.net.run([&] { return has_state(pair.pa, "disconnected"); }, 20s));
  EXPECT_TRUE(pair.a.is_alive());
  pair.pa.events.clear();
  pair.net.conditions.blocked = false;
  ASSERT_TRUE(pair.net.run([&] { return has_state(pair.pa, "completed"); }, 20s));
  ASSERT_EQ(pair.a.channel(id)->write(Bytes{'k'}, false).status, WriteStatus::kWritten);
  ASSERT_TRUE(pair.net.run([&] { return !of<ChannelData>(pair.pb.events).empty(); }, 10s));

  pair.pa.events.clear();
  pair.net.conditions.blocked = true;
  ASSERT_TRUE(pair.net.run([&] { return has_state(pair.pa, "failed"); }, 2min));
  EXPECT_EQ(ice_states(pair.pa.events), (std::vector<std::string>{"disconnected", "failed"}));
  EXPECT_FALSE(pair.a.is_alive());
}

TEST(Engine, RefusesAPeerWhoseCertificateDoesNotMatchItsFingerprint) {
  EnginePair pair;
  pair.a.create_channel("c");
  auto answer = pair.b.accept_offer(pair.a.create_offer());
  ASSERT_TRUE(std::holds_alternative<std::string>(answer));
  std::string text = std::get<std::string>(answer);
  auto at = text.find(pair.b.fingerprint());
  ASSERT_NE(at, std::string::npos);
  text[at] = text[at] == 'A' ? 'B' : 'A';
  ASSERT_FALSE(pair.a.accept_answer(text));
  pair.net.run([&] { return !pair.a.is_alive(); }, 30s);
  EXPECT_FALSE(pair.a.is_alive());
  ASSERT_FALSE(pair.pa.errors.empty());
  EXPECT_EQ(pair.pa.errors[0], "DTLS fingerprint mismatch");
  EXPECT_TRUE(of<Connected>(pair.pa.events).empty());
}

TEST(Engine, AnswersAnOfferWithMediaBeforeDataByRejectingTheMedia) {
  Engine offerer, answerer;
  std::string offer = offerer.create_offer();
  auto m = offer.find("m=application");
  ASSERT_NE(m, std::string::npos);
  offer.insert(m,
               "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\na=mid:a\r\n"
               "a=rtpmap:111 opus/48000/2\r\n");
  auto answer = answerer.accept_offer(offer);
  ASSERT_TRUE(std::holds_alternative<std::string>(answer)) << std::get<Error>(answer).message;
  const std::string& text = std::get<std::string>(answer);
  EXPECT_NE(text.find("m=audio 0 "), std::string::npos);
  EXPECT_NE(text.find("a=setup:active"), std::string::npos);
  EXPECT_NE(text.find("a=max-message-size:262144"), std::string::npos);
  EXPECT_LT(text.find("m=audio"), text.find("m=application"));

  struct Bad {
    const char* name;
    std::string offer;
  };
  std::string no_data = offerer.create_offer();
  no_data.replace(no_data.find("m=application 9"), 15, "m=application 0");
  const Bad bad[] = {{"not sdp", "hello"}, {"data rejected", no_data}};
  for (const auto& b : bad) {
    Engine fresh;
    EXPECT_TRUE(std::holds_alternative<Error>(fresh.accept_offer(b.offer))) << b.name;
  }
  EXPECT_TRUE(offerer.accept_answer("v=0\r\n")) << "malformed answer";
}

struct OfferedLine {
  const char* kind;  // "video" or "audio"
  std::string mid;
  bool bundled = true;
  bool rejected = false;  // port 0, as a stopped transceiver is offered
};

SessionDescription parse_or_fail(std::string_view text) {
  auto parsed = parse_sdp(text);
  if (auto* error = std::get_if<SdpError>(&parsed)) {
    ADD_FAILURE() << error->message << "\n" << text;
    return {};
  }
  return std::get<SessionDescription>(std::move(parsed));
}

// An offer shaped as a browser writes it: the media lines first, each with the offerer's transport,
// then the offerer's data line under `data_mid`, listed last in one BUNDLE group.
std::string browser_offer(const std::string& engine_offer, const std::vector<OfferedLine>& lines,
                          const std::string& data_mid) {
  SessionDescription d = parse_or_fail(engine_offer);
  SdpMedia data = d.media.at(0);
  d.media.clear();
  d.bundle.clear();
  for (const OfferedLine& line : lines) {
    std::string text = std::string(line.kind) == "video" ? kBrowserVideo : kBrowserAudio;
    text.replace(text.find("%MID%"), 5, line.mid);
    SdpMedia m =
        parse_or_fail("v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n" + text).media.at(0);
    m.transport = data.transport;
    if (line.rejected) m.port = 0;
    if (line.bundled && !line.rejected) d.bundle.push_back(line.mid);
    d.media.push_back(std::move(m));
  }
  data.mid = data_mid;
  d.bundle.push_back(data_mid);
  d.media.push_back(std::move(data));
  return write_sdp(d);
}

// The answer as the offering engine knows it: its data line under the mid it wrote ("0").
std::string with_engine_mids(const std::string& answer, const std::string& data_mid) {
  SessionDescription d = parse_or_fail(answer);
  auto rename = [&](const std::string& mid) {
    return mid == data_mid ? std::string("0") : "m" + mid;
  };
  for (SdpMedia& m : d.media)
    m.mid = rename(m.mid);
  for (std::string& mid : d.bundle)
    mid = rename(mid);
  return write_sdp(d);
}

TEST(Engine, AnswersBrowserOffersWithMediaFirstInsideTheirBundle) {
  enum class Answered { kSendOnly, kInactive, kRejected };
  struct Case {
    const char* name;
    std::vector<OfferedLine> lines;
    std::string data_mid;
    std::vector<Answered> answered;
    std::vector<std::string> answer_group;
    std::vector<VideoCodec> video_codecs = {VideoCodec::kAv1, VideoCodec::kH265, VideoCodec::kH264};
  };
  using enum Answered;
  const Case cases[] = {
      {"video, audio, data",
       {{"video", "0"}, {"audio", "1"}},
       "2",
       {kSendOnly, kSendOnly},
       {"0", "1", "2"}},
      {"audio, video, data",
       {{"audio", "0"}, {"video", "1"}},
       "2",
       {kSendOnly, kSendOnly},
       {"0", "1", "2"}},
      {"video only", {{"video", "0"}}, "1", {kSendOnly}, {"0", "1"}},
      {"two video lines",
       {{"video", "0"}, {"video", "1"}, {"audio", "2"}},
       "3",
       {kSendOnly, kSendOnly, kSendOnly},
       {"0", "1", "2", "3"}},
      {"named mids",
       {{"video", "video"}, {"audio", "audio"}},
       "data",
       {kSendOnly, kSendOnly},
       {"video", "audio", "data"}},
      {"media outside the bundle",
       {{"video", "0", /*bundled=*/false}, {"audio", "1"}},
       "2",
       {kRejected, kSendOnly},
       {"1", "2"}},
      {"stopped transceiver",
       {{"video", "0"}, {"audio", "1", true, /*rejected=*/true}},
       "2",
       {kSendOnly, kRejected},
       {"0", "2"}},
      // No video codec in common: the tag line stays in the bundle, inactive; another is rejected.
      {"no common codec on the tag line",
       {{"video", "0"}, {"audio", "1"}},
       "2",
       {kInactive, kSendOnly},
       {"0", "1", "2"},
       {}},
      {"no common codec after the tag",
       {{"audio", "0"}, {"video", "1"}},
       "2",
       {kSendOnly, kRejected},
       {"0", "2"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineConfig config;
    config.video_codecs = c.video_codecs;
    EnginePair pair(config);
    ChannelId id = pair.a.create_channel("control");
    std::string offer = browser_offer(pair.a.create_offer(), c.lines, c.data_mid);
    auto answer = pair.b.accept_offer(offer);
    ASSERT_TRUE(std::holds_alternative<std::string>(answer)) << std::get<Error>(answer).message;
    SessionDescription d = parse_or_fail(std::get<std::string>(answer));
    // RFC 8843 7.3.1: the offer's BUNDLE tag stays the tag; rejected lines leave the group.
    EXPECT_EQ(d.bundle, c.answer_group);
    ASSERT_EQ(d.media.size(), c.lines.size() + 1);
    std::vector<std::string> added;
    for (size_t i = 0; i < c.lines.size(); ++i) {
      const SdpMedia& m = d.media[i];
      SCOPED_TRACE(m.mid);
      EXPECT_EQ(m.mid, c.lines[i].mid);
      EXPECT_EQ(m.kind, c.lines[i].kind);
      EXPECT_EQ(m.port != 0, c.answered[i] != kRejected);
      if (c.answered[i] == kRejected) continue;
      EXPECT_TRUE(m.attribute("rtcp-mux"));
      EXPECT_EQ(d.ice_ufrag(m), d.ice_ufrag(d.media.back()));
      if (c.answered[i] == kInactive) {
        EXPECT_TRUE(m.attribute("inactive"));
        EXPECT_EQ(m.formats.size(), 1u);
      } else {
        EXPECT_TRUE(m.attribute("sendonly"));
        added.push_back(m.mid);
      }
    }
    EXPECT_EQ(d.media.back().mid, c.data_mid);
    EXPECT_NE(d.media.back().port, 0);

    ASSERT_FALSE(pair.a.accept_answer(with_engine_mids(std::get<std::string>(answer), c.data_mid)));
    ASSERT_TRUE(pair.net.run(
        [&] {
          return !of<ChannelOpen>(pair.pa.events).empty() &&
                 !of<ChannelOpen>(pair.pb.events).empty();
        },
        30s));
    EXPECT_EQ(of<ChannelOpen>(pair.pa.events)[0].id, id);
    EXPECT_TRUE(pair.pa.errors.empty() && pair.pb.errors.empty());
    std::vector<std::string> reported;
    for (const MediaAdded& m : of<MediaAdded>(pair.pb.events)) {
      EXPECT_EQ(m.direction, Direction::kSendOnly);
      reported.push_back(m.mid);
    }
    EXPECT_EQ(reported, added);
  }
}

// The agent's offer: receive-only video and audio, then its control channel. The desktop answers
// send-only with the agent's payload types; both report the lines and connect.
TEST(Engine, NegotiatesReceiveOnlyMediaBetweenTwoEngines) {
  EnginePair pair;
  EXPECT_EQ(pair.a.add_media(MediaKind::kVideo, Direction::kRecvOnly), "0");
  EXPECT_EQ(pair.a.add_media(MediaKind::kAudio, Direction::kRecvOnly), "1");
  ChannelId id = pair.a.create_channel("control");
  std::string offer = pair.a.create_offer();
  EXPECT_NE(offer.find("a=group:BUNDLE 0 1 2\r\n"), std::string::npos) << offer;
  SimNetwork::negotiate(pair.a, pair.b);
  ASSERT_TRUE(pair.net.run([&] { return !of<ChannelOpen>(pair.pa.events).empty(); }, 30s));
  EXPECT_EQ(of<ChannelOpen>(pair.pa.events)[0].id, id);

  auto added_a = of<MediaAdded>(pair.pa.events);
  auto added_b = of<MediaAdded>(pair.pb.events);
  ASSERT_EQ(added_a.size(), 2u);
  ASSERT_EQ(added_b.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(added_a[i].mid, added_b[i].mid);
    EXPECT_EQ(added_a[i].kind, added_b[i].kind);
    EXPECT_EQ(added_a[i].direction, Direction::kRecvOnly);
    EXPECT_EQ(added_b[i].direction, Direction::kSendOnly);
  }
  EXPECT_EQ(added_a[0].kind, MediaKind::kVideo);
  EXPECT_EQ(pair.a.payload_params("0"), pair.b.payload_params("0"));
  std::vector<Codec> video;
  for (const PayloadParams& p : pair.b.payload_params("0"))
    video.push_back(p.codec);
  EXPECT_EQ(video, (std::vector<Codec>{Codec::kAv1, Codec::kH265, Codec::kH264, Codec::kH264}));
  ASSERT_EQ(pair.b.payload_params("1").size(), 1u);
  EXPECT_EQ(pair.b.payload_params("1")[0].codec, Codec::kOpus);
  EXPECT_TRUE(pair.b.payload_params("2").empty()) << "the data line";
  // The desktop's sources reach the agent, RTX paired with its media SSRC.
  auto at_a = pair.a.negotiated_media("0");
  ASSERT_TRUE(at_a);
  ASSERT_EQ(at_a->remote_ssrcs.size(), 1u);
  ASSERT_EQ(at_a->remote_rtx.size(), 1u);
  EXPECT_EQ(at_a->remote_rtx[0].first, at_a->remote_ssrcs[0]);
}

TEST(Engine, SettlesAnIceRoleConflictAndConnects) {
  // Both sides offered, so both start as the controlling agent; each takes the other's offer as
  // its answer (with the DTLS roles made complementary). ICE resolves the conflict (RFC 8445
  // 7.3.1.1) and the connection comes up.
  EnginePair pair;
  ChannelId id = pair.a.create_channel("c");
  std::string offer_a = pair.a.create_offer();
  std::string offer_b = pair.b.create_offer();
  auto set_setup = [](std::string text, const std::string& setup) {
    auto at = text.find("a=setup:actpass");
    text.replace(at, 15, "a=setup:" + setup);
    return text;
  };
  ASSERT_FALSE(pair.a.accept_answer(set_setup(offer_b, "active")));
  ASSERT_FALSE(pair.b.accept_answer(set_setup(offer_a, "passive")));
  ASSERT_TRUE(pair.net.run(
      [&] {
        return !of<ChannelOpen>(pair.pa.events).empty() && !of<ChannelOpen>(pair.pb.events).empty();
      },
      30s));
  EXPECT_EQ(of<ChannelOpen>(pair.pa.events)[0].id, id);
  EXPECT_TRUE(pair.pa.errors.empty() && pair.pb.errors.empty());
}

TEST(Engine, KeepsTheClientHelloThatArrivesBeforeTheAnswer) {
  // The answerer learns of the offerer's candidates first, connects ICE on the offerer's answers
  // to its checks, and starts DTLS while the answer is still on its way. The offerer keeps that
  // ClientHello and answers it as soon as the answer arrives, without waiting for a resend.
  EnginePair pair;
  ChannelId id = pair.a.create_channel("c");
  auto answer = pair.b.accept_offer(pair.a.create_offer());
  ASSERT_TRUE(std::holds_alternative<std::string>(answer));
  pair.net.run([] { return false; }, 500ms);
  EXPECT_TRUE(has_state(pair.pb, "connected"));
  ASSERT_FALSE(pair.a.accept_answer(std::get<std::string>(answer)));
  Instant answered = pair.net.now;
  ASSERT_TRUE(pair.net.run([&] { return !of<ChannelOpen>(pair.pa.events).empty(); }, 10s));
  EXPECT_EQ(of<ChannelOpen>(pair.pa.events)[0].id, id);
  EXPECT_LT(pair.net.now - answered, 500ms) << "no DTLS retransmission was needed";
}

// Anyone who can reach the port can send these: they are counted and dropped, never reported.
TEST(Engine, DropsStrayDatagramsSilently) {
  EnginePair pair;
  ChannelId id = pair.a.create_channel("c");
  ASSERT_TRUE(pair.open(id));
  Endpoint stranger = Endpoint::v4(0x0a000009, 9);
  Bytes junk = {0x40, 1, 2, 3};
  EXPECT_FALSE(Engine::accepts(junk));
  EXPECT_FALSE(
      pair.a.handle_receive(pair.net.now, Protocol::kUdp, stranger, pair.pa.address, junk));
  Bytes dtls(40, 0);
  dtls[0] = 23;
  for (int k = 0; k < 1000; ++k) {
    ASSERT_FALSE(
        pair.a.handle_receive(pair.net.now, Protocol::kUdp, stranger, pair.pa.address, dtls))
        << "DTLS from an address ICE never checked";
  }
  EXPECT_EQ(pair.a.stray_datagrams(), 1001u);
  EXPECT_TRUE(pair.a.is_alive());
  const Bytes after = {'o', 'k'};
  ASSERT_EQ(pair.a.channel(id)->write(after, false).status, WriteStatus::kWritten);
  ASSERT_TRUE(pair.net.run([&] { return !of<ChannelData>(pair.pb.events).empty(); }, 5s));
  EXPECT_EQ(of<ChannelData>(pair.pb.events)[0].bytes, after);
}

}  // namespace
}  // namespace vornalith::rtc
