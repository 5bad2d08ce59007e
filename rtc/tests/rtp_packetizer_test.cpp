#include "rtc/rtp_packetizer.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace vornalith::rtc {
namespace {

// NAL units with 4-byte start codes and bodies without zero bytes.
Bytes annex_b(std::mt19937& random, const std::vector<std::pair<Bytes, size_t>>& units) {
  Bytes out;
  for (const auto& [header, size] : units) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), header.begin(), header.end());
    for (size_t i = header.size(); i < size; ++i)
      out.push_back(static_cast<uint8_t>(1 + random() % 255));
  }
  return out;
}

// An AV1 temporal unit: OBUs (type, size) with size fields, a temporal delimiter first.
Bytes obus(std::mt19937& random, const std::vector<std::pair<uint8_t, size_t>>& units) {
  Bytes out = {0x12, 0x00};  // temporal delimiter, has_size, size 0
  for (auto [type, size] : units) {
    out.push_back(static_cast<uint8_t>(type << 3 | 0x02));
    size_t n = size;
    do {
      out.push_back(static_cast<uint8_t>((n & 0x7F) | (n > 0x7F ? 0x80 : 0)));
      n >>= 7;
    } while (n);
    for (size_t i = 0; i < size; ++i)
      out.push_back(static_cast<uint8_t>(random()));
  }
  return out;
}

std::vector<std::span<const uint8_t>> spans(const std::vector<Bytes>& packets) {
  return {packets.begin(), packets.end()};
}

TEST(RtpPacketizer, FramesSurviveTheRoundTrip) {
  std::mt19937 random(11);
  struct Case {
    const char* name;
    Codec codec;
    Bytes frame;
    bool keyframe;
    size_t packets;       // how many the packetiser should make with 1100-byte payloads
    Bytes expected = {};  // when the round trip changes the bytes
  };
  Bytes av1_key = obus(random, {{1, 12}, {6, 4000}});
  Bytes av1_delta = obus(random, {{6, 300}, {6, 1500}});
  const std::vector<Case> cases = {
      // SPS, PPS and SEI aggregated in one STAP-A, the IDR slice fragmented.
      {"h264 idr", Codec::kH264,
       annex_b(random, {{{0x67}, 14}, {{0x68}, 4}, {{0x06}, 20}, {{0x65}, 5000}}), true, 6},
      {"h264 single unit", Codec::kH264, annex_b(random, {{{0x41}, 900}}), false, 1},
      {"h264 two slices", Codec::kH264, annex_b(random, {{{0x41}, 1099}, {{0x01}, 2000}}), false,
       3},
      {"h265 idr", Codec::kH265,
       annex_b(random,
               {{{0x40, 0x01}, 24}, {{0x42, 0x01}, 40}, {{0x44, 0x01}, 8}, {{0x26, 0x01}, 4000}}),
       true, 5},
      {"h265 trailing picture", Codec::kH265, annex_b(random, {{{0x02, 0x01}, 700}}), false, 1},
      {"av1 key", Codec::kAv1, av1_key, true, 4, Bytes(av1_key.begin() + 2, av1_key.end())},
      {"av1 delta", Codec::kAv1, av1_delta, false, 2,
       Bytes(av1_delta.begin() + 2, av1_delta.end())},
      {"opus", Codec::kOpus, Bytes{0xfc, 1, 2, 3}, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto packets = packetize(c.codec, c.frame, 1100);
    EXPECT_EQ(packets.size(), c.packets);
    for (const Bytes& p : packets)
      EXPECT_LE(p.size(), 1100u);
    auto frame = depacketize(c.codec, spans(packets));
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->bytes, c.expected.empty() ? c.frame : c.expected);
    EXPECT_EQ(frame->keyframe, c.keyframe);
  }
}

TEST(RtpPacketizer, ThreeByteStartCodesAndTrailingZerosAreNormalised) {
  Bytes frame = {0, 0, 1, 0x67, 1, 2, 0, 0, 0, 0, 1, 0x65, 7, 8, 9, 0, 0};
  auto units = split_annex_b(frame);
  ASSERT_EQ(units.size(), 2u);
  EXPECT_EQ(Bytes(units[0].begin(), units[0].end()), (Bytes{0x67, 1, 2}));
  EXPECT_EQ(Bytes(units[1].begin(), units[1].end()), (Bytes{0x65, 7, 8, 9}));
  auto back = depacketize_h264(spans(packetize_h264(frame, 1100)));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->bytes, (Bytes{0, 0, 0, 1, 0x67, 1, 2, 0, 0, 0, 1, 0x65, 7, 8, 9}));
}

// What a broken or hostile peer may send: never a crash, never a frame made of guesses.
TEST(RtpPacketizer, RefusesMalformedPayloads) {
  struct Case {
    const char* name;
    Codec codec;
    std::vector<Bytes> payloads;
  };
  const Case cases[] = {
      {"empty payload", Codec::kH264, {{}}},
      {"FU-A middle without a start", Codec::kH264, {{0x7c, 0x05, 1, 2}}},
      {"FU-A start never ended", Codec::kH264, {{0x7c, 0x85, 1, 2}}},
      {"FU-A start twice", Codec::kH264, {{0x7c, 0x85, 1}, {0x7c, 0x85, 2}}},
      {"STAP-A length past the end", Codec::kH264, {{0x78, 0x00, 0x09, 0x67, 1}}},
      {"STAP-A zero length", Codec::kH264, {{0x78, 0x00, 0x00}}},
      {"STAP-B", Codec::kH264, {{0x79, 0, 0, 0, 1, 0x67}}},
      {"h265 FU middle", Codec::kH265, {{0x62, 0x01, 0x13, 9}}},
      {"h265 AP short unit", Codec::kH265, {{0x60, 0x01, 0x00, 0x01, 0x40}}},
      {"h265 too short", Codec::kH265, {{0x40, 0x01}}},
      {"av1 continuation first", Codec::kAv1, {{0x80, 0x02, 0x30, 0x00}}},
      {"av1 open at the end", Codec::kAv1, {{0x40, 0x02, 0x30, 0x00}}},
      {"av1 length past the end", Codec::kAv1, {{0x00, 0x09, 0x30}}},
      {"av1 endless leb128",
       Codec::kAv1,
       {{0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}}},
      {"opus two packets", Codec::kOpus, {{1}, {2}}},
  };
  for (const Case& c : cases) {
    std::vector<std::span<const uint8_t>> views(c.payloads.begin(), c.payloads.end());
    EXPECT_FALSE(depacketize(c.codec, views)) << c.name;
  }
  EXPECT_TRUE(packetize(Codec::kH264, Bytes{0, 0, 0, 1, 0x65, 1}, 10).empty()) << "room too small";
}

}  // namespace
}  // namespace vornalith::rtc
