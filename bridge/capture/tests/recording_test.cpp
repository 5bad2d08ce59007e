#include "bridge/capture/recording.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "bridge/capture/tests/test_support.hpp"

namespace vornalith::capture::recording {
namespace {

using testing_support::plane_hash;
using testing_support::ScopedEnv;

// A Y4M file whose frames are flat pictures with luma `lumas[i]`, chroma 128 (and one changed
// 16 × 16 block when `block` is set for that frame).
std::string y4m(std::uint32_t w, std::uint32_t h, const std::string& extra,
                const std::vector<std::uint8_t>& lumas, int block_frame = -1) {
  std::string out = "YUV4MPEG2 W" + std::to_string(w) + " H" + std::to_string(h) + extra + "\n";
  for (std::size_t i = 0; i < lumas.size(); ++i) {
    out += "FRAME\n";
    std::string y(static_cast<std::size_t>(w) * h, static_cast<char>(lumas[i]));
    if (static_cast<int>(i) == block_frame) y[static_cast<std::size_t>(100) * w + 500] ^= 1;
    out += y;
    out += std::string(static_cast<std::size_t>(w) * h / 2, static_cast<char>(128));
  }
  return out;
}

TEST(Recording, LoadErrors) {
  struct Case {
    std::string bytes;
    std::string error;
  };
  const std::string frame = "FRAME\n" + std::string(1280 * 720 * 3 / 2, '\0');
  const Case cases[] = {
      {"YUV4MPEG2 W1280 H720", "no YUV4MPEG2 header"},
      {"YUV4MPEG W1280 H720\n", "not a YUV4MPEG2 file"},
      {"YUV4MPEG2\n", "unsupported size"},
      {"YUV4MPEG2 W640 H480\n" + frame, "unsupported size"},
      {"YUV4MPEG2 W1281 H720\n", "unsupported size"},
      {"YUV4MPEG2 W1280 H15\n", "unsupported size"},
      {"YUV4MPEG2 W1280 H17\n", "unsupported size"},
      {"YUV4MPEG2 W1280 H720 C444\n", "only 8-bit 4:2:0 recordings play, not C444"},
      {"YUV4MPEG2 W1280 H720 F25\n", "frame rate"},
      {"YUV4MPEG2 W1280 H720 F25:0\n" + frame, "unsupported frame rate F25:0"},
      {"YUV4MPEG2 W1280 H720\n", "no frames"},
      {"YUV4MPEG2 W1280 H720\nFRAME", "truncated frame header"},
      {"YUV4MPEG2 W1280 H720\nFRAMX\n", "expected a frame"},
      {"YUV4MPEG2 W1280 H720\nFRAME\nabc", "truncated frame"},
      {"YUV4MPEG2 W1280 H720\n" + frame + "junk\n", "expected a frame"},
      {"YUV4MPEG2 W12x0 H720\n", "invalid digit found in string"},
      {"YUV4MPEG2 W\xff H720\n", "invalid utf-8 sequence in the header"},
  };
  for (const Case& c : cases) {
    auto r = parse(c.bytes);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error().what(), c.error);
  }
  // Accepted: a leading "+", C420jpeg, extra fields, the smallest size.
  EXPECT_TRUE(parse(y4m(896, 18, " F+25:+1 C420jpeg Ip A1:1 XCOMMENT", {16})).ok());
}

TEST(Recording, RepeatedFramesShareAnEntryAndKeepTheirTime) {
  ScopedEnv pause("VORNALITH_TEST_PAUSE_MS", std::nullopt);
  auto r = parse(y4m(1280, 720, " F25:1", {50, 90, 90}));
  ASSERT_TRUE(r.ok()) << r.error().joined();
  const Recording& rec = *r.value();
  ASSERT_EQ(rec.frames.size(), 2u);
  EXPECT_EQ(rec.frames[0].number, 0);
  EXPECT_EQ(rec.frames[0].repeat, 1u);
  EXPECT_EQ(rec.frames[1].number, 1);
  EXPECT_EQ(rec.frames[1].repeat, 2u);
  EXPECT_EQ(rec.interval, std::chrono::milliseconds(40));
  EXPECT_EQ(rec.width, 1280u);

  auto plan = schedule(rec);
  ASSERT_TRUE(plan.ok());
  EXPECT_EQ(plan.value().length(), 3u);
  const std::size_t expected[] = {0, 1, 1, 0, 1, 1};
  for (std::uint64_t k = 0; k < 6; ++k)
    EXPECT_EQ(plan.value().at(k), expected[k]) << k;

  ScopedEnv second("VORNALITH_TEST_PAUSE_MS", "+1000");
  auto paused = schedule(rec);
  ASSERT_TRUE(paused.ok());
  EXPECT_EQ(paused.value().length(), 28u) << "25 slots of pause: each pass lasts 1.12 s";
  EXPECT_EQ(paused.value().at(27), 1u);
  EXPECT_EQ(paused.value().at(28), 0u);

  ScopedEnv bad("VORNALITH_TEST_PAUSE_MS", "soon");
  EXPECT_FALSE(schedule(rec).ok());
}

TEST(Recording, ChangeSharesCountBlocksAndTheStamp) {
  // Entries: flat 50, flat 50 with one changed block. The first is compared with the last.
  auto r = parse(y4m(1280, 720, "", {50, 50}, 1));
  ASSERT_TRUE(r.ok());
  const float stamp_share = 14336.0f / (1280.0f * 720.0f);
  ASSERT_EQ(r.value()->frames.size(), 2u);
  EXPECT_NEAR(r.value()->changes[0], 1.0f / 3600 + stamp_share, 1e-6);
  EXPECT_NEAR(r.value()->changes[1], 1.0f / 3600 + stamp_share, 1e-6);
  EXPECT_NEAR(r.value()->changes[1], 0.0158f, 1e-4);

  std::vector<std::uint8_t> a(17 * 17, 3), b = a;
  b[16 * 17 + 16] = 4;
  EXPECT_FLOAT_EQ(blocks(a.data(), b.data(), 17, 17, 17, 17), 0.25f);
  EXPECT_FLOAT_EQ(blocks(a.data(), a.data(), 17, 17, 17, 17), 0.0f);
}

TEST(Recording, PlanesAreConvertedToNv12) {
  std::string bytes = "YUV4MPEG2 W896 H18\nFRAME\n";
  std::string y(896 * 18, 0), u(448 * 9, 0), v(448 * 9, 0);
  for (std::size_t i = 0; i < y.size(); ++i)
    y[i] = static_cast<char>(i % 251);
  for (std::size_t i = 0; i < u.size(); ++i) {
    u[i] = static_cast<char>(i % 13);
    v[i] = static_cast<char>(200 + i % 7);
  }
  auto r = parse(bytes + y + u + v);
  ASSERT_TRUE(r.ok());
  const AVFrame& f = *r.value()->frames[0].picture;
  EXPECT_EQ(f.format, AV_PIX_FMT_NV12);
  EXPECT_EQ(f.data[0][17 * f.linesize[0] + 895], static_cast<std::uint8_t>(y[17 * 896 + 895]));
  EXPECT_EQ(f.data[1][8 * f.linesize[1] + 2 * 447], static_cast<std::uint8_t>(u[8 * 448 + 447]));
  EXPECT_EQ(f.data[1][8 * f.linesize[1] + 2 * 447 + 1],
            static_cast<std::uint8_t>(v[8 * 448 + 447]));
}

// Reads the 56 stamp bits back from a played picture.
std::uint64_t read_stamp(const AVFrame& f) {
  std::uint64_t v = 0;
  for (std::uint32_t k = 0; k < kStampBits; ++k) {
    std::uint8_t centre = f.data[0][8 * f.linesize[0] + k * kStampSquare + 8];
    if (centre == kWhite) v |= std::uint64_t{1} << k;
  }
  return v;
}

TEST(Recording, StampCarriesTheMarkTheFrameNumberAndTheClock) {
  EXPECT_EQ(stamp_value(0, 0), 165u);
  EXPECT_EQ(stamp_value(1, 2), 165u + 256u + (std::uint64_t{2} << 40));
  auto r = parse(y4m(1280, 720, "", {90}));
  ASSERT_TRUE(r.ok());
  auto pic = copy_picture(*r.value()->frames[0].picture);
  stamp(*pic.value(), 3);
  const AVFrame& f = *pic.value();
  EXPECT_EQ(f.data[0][0], kWhite) << "bit 0 of 165";
  EXPECT_EQ(f.data[0][16], kBlack) << "bit 1 of 165";
  EXPECT_EQ(f.data[0][15 * f.linesize[0] + 895], f.data[0][15 * f.linesize[0] + 880]);
  EXPECT_EQ(f.data[0][16 * f.linesize[0]], 90) << "the strip is 16 rows high";
  EXPECT_EQ(f.data[1][7 * f.linesize[1] + 895], 128);
  const std::uint64_t v = read_stamp(f);
  EXPECT_EQ(v & 0xff, 165u);
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const std::uint64_t mask = (std::uint64_t{1} << kStampBits) - 1;
  const std::uint64_t expected_now = stamp_value(static_cast<std::uint64_t>(now_ms), 3) & mask;
  EXPECT_LT((expected_now - v) & mask, std::uint64_t{256} * 10'000) << "within 10 s of now";
}

TEST(Recording, ReplaySendsChangedEntriesInOrderAndLoops) {
  ScopedEnv pause("VORNALITH_TEST_PAUSE_MS", std::nullopt);
  // 5 frames a second: entries 0 (one slot), 1 (two slots), then again.
  auto r = parse(y4m(1280, 720, " F5:1", {40, 80, 80}));
  ASSERT_TRUE(r.ok());
  auto [tx, rx] = mailbox();
  auto stop = play(r.value(), std::move(tx));
  ASSERT_TRUE(stop.ok());
  std::vector<int> numbers;
  auto begin = std::chrono::steady_clock::now();
  std::vector<std::chrono::steady_clock::duration> at;
  while (numbers.size() < 4) {
    Wait w = rx.wait(true, std::chrono::steady_clock::now() + std::chrono::seconds(5));
    ASSERT_TRUE(w.ready());
    at.push_back(std::chrono::steady_clock::now() - begin);
    // Below the strip the picture is the recording's own.
    const std::uint8_t luma = w.frame->picture->data[0][100 * w.frame->picture->linesize[0]];
    ASSERT_TRUE(luma == 40 || luma == 80);
    numbers.push_back(luma == 40 ? 0 : 1);
    EXPECT_EQ(read_stamp(*w.frame->picture) & 0xff, kStampMark);
    EXPECT_NEAR(w.frame->changed, std::min(r.value()->changes[numbers.back()], 1.0f), 1e-6)
        << "flat pictures differ in every block: the share is capped";
  }
  EXPECT_EQ(numbers, (std::vector<int>{0, 1, 0, 1}));
  // Entry 1 holds two slots, so the next entry 0 comes 400 ms after it.
  EXPECT_GE(at[2] - at[1], std::chrono::milliseconds(300));
  stop.value().release();
  EXPECT_TRUE(stop.value().wait_finished(std::chrono::seconds(1)));
}

TEST(Recording, ConfiguredRecordingSetsTheTestScreen) {
  auto path = std::filesystem::temp_directory_path() /
              ("vornalith-rec-" + std::to_string(::getpid()) + ".y4m");
  {
    std::ofstream out(path, std::ios::binary);
    out << y4m(1024, 600, "", {30});
  }
  ScopedEnv env("VORNALITH_TEST_RECORDING", path.string());
  detail::forget_recording();
  set_test_source(true);
  auto scr = screen();
  ASSERT_TRUE(scr.ok());
  EXPECT_EQ(scr.value(), (bridge::Screen{1, 1024, 600, 1024, 600}));
  std::filesystem::remove(path);
  EXPECT_TRUE(screen().ok()) << "kept once loaded";
  detail::forget_recording();
  auto missing = screen();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().what(), "read " + path.string());
  detail::forget_recording();
}

}  // namespace
}  // namespace vornalith::capture::recording
