#include <gtest/gtest.h>

#include "rtc/rtcp.hpp"
#include "rtc/rtp_packet.hpp"
#include "rtc/srtp_context.hpp"

namespace vornalith::rtc {
namespace {

TEST(RtpPacket, WritesAndParsesHeaderExtensions) {
  RtpHeaderExtensions x;
  x.mid_id = 9;
  x.mid = "video";
  x.transport_cc_id = 4;
  x.transport_sequence = 0x1234;
  x.abs_send_time_id = 2;
  x.abs_send_time = 0xABCDEF;
  x.playout_delay_id = 6;
  x.playout_delay_min = 0x123;
  x.playout_delay_max = 0xABC;
  Bytes payload = {1, 2, 3};
  Bytes packet = write_rtp(true, 102, 65535, 0xDEADBEEF, 0x01020304, x, payload);
  auto p = parse_rtp(packet);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->marker);
  EXPECT_EQ(p->payload_type, 102);
  EXPECT_EQ(p->sequence, 65535);
  EXPECT_EQ(p->timestamp, 0xDEADBEEFu);
  EXPECT_EQ(p->ssrc, 0x01020304u);
  EXPECT_EQ(Bytes(p->payload.begin(), p->payload.end()), payload);
  auto mid = p->extension(9);
  ASSERT_TRUE(mid);
  EXPECT_EQ(std::string(mid->begin(), mid->end()), "video");
  EXPECT_EQ(p->extension(4)->size(), 2u);
  EXPECT_FALSE(p->extension(5));
  // Two 12-bit limits, minimum first.
  auto playout = p->extension(6);
  ASSERT_TRUE(playout);
  EXPECT_EQ(Bytes(playout->begin(), playout->end()), (Bytes{0x12, 0x3A, 0xBC}));
  auto at = extension_offset(packet, 2, 3);
  ASSERT_TRUE(at);
  EXPECT_EQ(packet[*at], 0xAB);
  EXPECT_FALSE(extension_offset(packet, 2, 2)) << "wrong size";
}

TEST(RtpPacket, RefusesMalformedPackets) {
  const Bytes good = write_rtp(false, 96, 1, 2, 3, {}, Bytes{9, 9});
  struct Case {
    const char* name;
    Bytes bytes;
  };
  Bytes csrc_overrun = good;
  csrc_overrun[0] |= 0x0F;
  Bytes extension_overrun = good;
  extension_overrun[0] |= 0x10;
  Bytes padding_overrun = good;
  padding_overrun[0] |= 0x20;
  padding_overrun.back() = 200;
  Bytes zero_padding = good;
  zero_padding[0] |= 0x20;
  zero_padding.back() = 0;
  Bytes version_1 = good;
  version_1[0] = 0x40;
  const Case cases[] = {{"short", Bytes(11, 0x80)},
                        {"version 1", version_1},
                        {"csrc count past the end", csrc_overrun},
                        {"extension past the end", extension_overrun},
                        {"padding past the end", padding_overrun},
                        {"padding count 0", zero_padding}};
  for (const Case& c : cases)
    EXPECT_FALSE(parse_rtp(c.bytes)) << c.name;
  EXPECT_TRUE(parse_rtp(good));
}

TEST(Rtcp, CompoundPacketsRoundTrip) {
  ReportBlock block{7, 25, 1000, 70000, 12, 0x11223344, 655};
  std::vector<RtcpPacket> packets = {
      SenderReport{1, 0x0102030405060708ull, 90000, 10, 12000, {block}},
      SourceDescription{1, "cname-of-one"},
      ReceiverReport{2, {block, block}},
      Nack{2, 1, {10, 11, 26, 27, 100, 65535, 0}},
      Pli{2, 1},
      Fir{2, 1, 9},
  };
  Bytes compound;
  for (const RtcpPacket& p : packets)
    write_rtcp(compound, p);
  EXPECT_EQ(compound.size() % 4, 0u);
  auto parsed = parse_rtcp(compound);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, packets);
}

TEST(Rtcp, RefusesMalformedCompounds) {
  Bytes pli;
  write_rtcp(pli, Pli{1, 2});
  Bytes long_length = pli;
  long_length[3] = 9;
  Bytes sr_short = {0x81, 200, 0, 1, 0, 0, 0, 1};  // one report block announced, none there
  Bytes sdes_open = {0x81, 202, 0, 2, 0, 0, 0, 1, 1, 9, 'a', 'b'};
  EXPECT_FALSE(parse_rtcp(long_length));
  EXPECT_FALSE(parse_rtcp(sr_short));
  EXPECT_FALSE(parse_rtcp(sdes_open));
  EXPECT_FALSE(parse_rtcp(Bytes{0x80, 201}));
  // Unknown kinds inside a well-formed compound are skipped.
  Bytes app = {0x80, 204, 0, 1, 0, 0, 0, 1};
  app.insert(app.end(), pli.begin(), pli.end());
  auto parsed = parse_rtcp(app);
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->size(), 1u);
  EXPECT_EQ(std::get<Pli>((*parsed)[0]), (Pli{1, 2}));
}

// Transport-wide feedback as it goes on the wire: a hand-made packet with a two-bit status
// vector, a small and a negative delta, and padding; then packets of the chunk kinds a browser
// writes, read from their bytes.
TEST(TransportFeedback, MatchesTheWireFormat) {
  TransportFeedback fb{1, 2, 5, 1, 2, {int16_t{4}, std::nullopt, int16_t{-4}}};
  Bytes wire;
  write_rtcp(wire, fb);
  const Bytes expected = {0xAF, 205, 0, 6,  0, 0, 0, 1,  0, 0,    0,    2,    0, 5,
                          0,    3,   0, 0,  1, 2, 0xD2, 0x00, 0x04, 0xFF, 0xFC, 0, 0, 3};
  EXPECT_EQ(wire, expected);

  auto header = [](std::vector<uint8_t> fci) {
    while (fci.size() % 4)
      fci.push_back(0);
    Bytes out = {0x8F, 205, 0, static_cast<uint8_t>(2 + fci.size() / 4), 0, 0, 0, 1, 0, 0, 0, 2};
    out.insert(out.end(), fci.begin(), fci.end());
    return out;
  };
  struct Case {
    const char* name;
    Bytes bytes;
    std::vector<std::optional<int16_t>> deltas;
  };
  using D = std::optional<int16_t>;
  const Case cases[] = {
      // A run of three small deltas.
      {"run length", header({0, 9, 0, 3, 0, 0, 0, 0, 0x20, 0x03, 10, 20, 30}), {D(10), D(20), D(30)}},
      // Fourteen one-bit symbols: received, lost, received, then lost; only four are counted.
      {"one-bit vector", header({0, 9, 0, 4, 0, 0, 0, 0, 0xA8, 0x00, 7, 8}),
       {D(7), std::nullopt, D(8), std::nullopt}},
      // A run of lost packets, then a large delta in a two-bit vector.
      {"lost run then large", header({0, 9, 0, 3, 0, 0, 0, 0, 0x00, 0x02, 0xE0, 0x00, 0x12, 0x34}),
       {std::nullopt, std::nullopt, D(0x1234)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_rtcp(c.bytes);
    ASSERT_TRUE(parsed);
    ASSERT_EQ(parsed->size(), 1u);
    const auto& got = std::get<TransportFeedback>((*parsed)[0]);
    EXPECT_EQ(got.base_sequence, 9);
    EXPECT_EQ(got.deltas, c.deltas);
  }

  const Case malformed[] = {
      {"reserved symbol in a run", header({0, 9, 0, 3, 0, 0, 0, 0, 0x60, 0x03}), {}},
      {"reserved symbol in a vector", header({0, 9, 0, 1, 0, 0, 0, 0, 0xF0, 0x00}), {}},
      {"deltas missing", header({0, 9, 0, 3, 0, 0, 0, 0, 0x20, 0x03, 10}), {}},
      {"chunks missing", header({0, 9, 0, 30, 0, 0, 0, 0, 0x20, 0x03}), {}},
      {"no room for the head", header({0, 9, 0, 3}), {}},
  };
  for (const Case& c : malformed)
    EXPECT_FALSE(parse_rtcp(c.bytes)) << c.name;
}

// Every mix of statuses and delta sizes survives writing and reading, including runs longer
// than one chunk holds and a compound with a report before it.
TEST(TransportFeedback, RoundTrips) {
  std::vector<std::optional<int16_t>> mixed;
  for (int i = 0; i < 100; ++i) {
    if (i % 7 == 3) {
      mixed.emplace_back();
    } else if (i % 11 == 5) {
      mixed.emplace_back(static_cast<int16_t>(-300 * i));
    } else {
      mixed.emplace_back(static_cast<int16_t>(i * 3 % 256));
    }
  }
  std::vector<std::optional<int16_t>> long_runs(9000, int16_t{1});
  long_runs.insert(long_runs.end(), 9000, std::nullopt);
  long_runs.emplace_back(int16_t{32767});
  const std::vector<std::vector<std::optional<int16_t>>> cases = {
      {}, {int16_t{0}}, {int16_t{255}}, {int16_t{256}}, {int16_t{-1}}, mixed, long_runs};
  for (const auto& deltas : cases) {
    SCOPED_TRACE(deltas.size());
    TransportFeedback fb{7, 8, 65535, 0xFFFFFF, 255, deltas};
    Bytes compound;
    write_rtcp(compound, ReceiverReport{7, {}});
    write_rtcp(compound, fb);
    EXPECT_EQ(compound.size() % 4, 0u);
    auto parsed = parse_rtcp(compound);
    ASSERT_TRUE(parsed);
    ASSERT_EQ(parsed->size(), 2u);
    EXPECT_EQ(std::get<TransportFeedback>((*parsed)[1]), fb);
  }
}

// Both profiles DTLS may pick; each side's outbound key is the other's inbound key.
TEST(SrtpContext, ProtectsAndUnprotectsWithEitherProfile) {
  for (uint16_t profile : {uint16_t{1}, uint16_t{7}}) {
    SCOPED_TRACE(profile);
    size_t salt = profile == 1 ? 14 : 12;
    SrtpKeyMaterial a{profile, Bytes(16, 1), Bytes(salt, 2), Bytes(16, 3), Bytes(salt, 4)};
    SrtpKeyMaterial b{profile, a.remote_key, a.remote_salt, a.local_key, a.local_salt};
    auto sa = SrtpContext::create(a);
    auto sb = SrtpContext::create(b);
    ASSERT_TRUE(sa && sb);
    Bytes plain = write_rtp(true, 96, 7, 1000, 42, {}, Bytes(100, 0x5a));
    Bytes packet = plain;
    ASSERT_TRUE(sa->protect_rtp(packet));
    EXPECT_GT(packet.size(), plain.size());
    Bytes tampered = packet;
    tampered[20] ^= 1;
    EXPECT_FALSE(sb->unprotect_rtp(tampered));
    ASSERT_TRUE(sb->unprotect_rtp(packet));
    EXPECT_EQ(packet, plain);
    Bytes replay = packet;
    ASSERT_TRUE(sa->protect_rtp(replay));
    EXPECT_TRUE(sb->unprotect_rtp(replay) == false) << "a replayed packet is refused";

    Bytes rtcp;
    write_rtcp(rtcp, Pli{42, 43});
    Bytes protected_rtcp = rtcp;
    ASSERT_TRUE(sb->protect_rtcp(protected_rtcp));
    ASSERT_TRUE(sa->unprotect_rtcp(protected_rtcp));
    EXPECT_EQ(protected_rtcp, rtcp);
  }
  EXPECT_FALSE(SrtpContext::create(SrtpKeyMaterial{2, Bytes(16), Bytes(14), Bytes(16), Bytes(14)}));
}

}  // namespace
}  // namespace vornalith::rtc
