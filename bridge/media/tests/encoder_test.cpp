#include "bridge/media/encoder.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <random>

#include "bridge/media/catalogue.hpp"
#include "bridge/media/ffmpeg_encoder.hpp"
#include "bridge/media/openh264_encoder.hpp"
#include "bridge/media/tests/media_testing.hpp"

namespace vornalith::bridge::encode {
namespace {

using testing::picture;

bridge::VideoSettings settings_for(std::string name, Codec codec, std::uint32_t width = 640,
                                   std::uint32_t height = 360) {
  bridge::VideoSettings s;
  s.encoder = vornalith::Encoder{codec, std::move(name), false};
  s.width = width;
  s.height = height;
  s.fps = 30;
  s.quality = 70;
  s.max_bitrate = 2'000'000;
  return s;
}

std::map<std::string, std::string> options_of(const OpenPlan& p) {
  std::map<std::string, std::string> m;
  for (const auto& [k, v] : p.options)
    m[k] = v;
  return m;
}

const auto kRunStart = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);

TEST(EncoderPlan, QuantiserFollowsQuality) {
  struct Case {
    std::uint32_t quality;
    Codec codec;
    int q;
  };
  const Case cases[] = {
      {100, Codec::kH264, 1}, {70, Codec::kH264, 15}, {70, Codec::kAv1, 18},
      {50, Codec::kH264, 25}, {50, Codec::kAv1, 31},  {0, Codec::kH264, 51},
      {0, Codec::kAv1, 63},   {150, Codec::kH264, 1}, {99, Codec::kH264, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quantiser(c.quality, c.codec), c.q) << c.quality;
  }
}

TEST(EncoderPlan, RatesAndFrameRate) {
  auto s = settings_for("h264_nvenc", Codec::kH264);
  s.fps = 0;
  auto p = plan(s).value();
  EXPECT_EQ(p.frame_rate, 60);
  EXPECT_EQ(p.gop_size, 36'000);
  EXPECT_EQ(p.bit_rate, 2'000'000);
  EXPECT_EQ(p.max_rate, 2'000'000);
  EXPECT_EQ(p.rc_buffer_size, 200'000);

  s.fps = 5'000'000;
  s.max_bitrate = std::numeric_limits<std::uint64_t>::max();
  p = plan(s).value();
  EXPECT_EQ(p.frame_rate, 3'579'139);
  EXPECT_EQ(p.bit_rate, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(p.rc_buffer_size, std::numeric_limits<int>::max());
}

TEST(EncoderPlan, FamilyOptionsAndProfiles) {
  struct Case {
    std::string name;
    Codec codec;
    std::uint32_t quality;
    bool high;
    std::map<std::string, std::string> expected;
    std::optional<int> global_quality;
  };
  const Case cases[] = {
      {"h264_nvenc",
       Codec::kH264,
       70,
       false,
       {{"preset", "p4"},
        {"tune", "ull"},
        {"rc", "vbr"},
        {"zerolatency", "1"},
        {"delay", "0"},
        {"forced-idr", "1"},
        {"profile", "baseline"}},
       std::nullopt},
      {"h264_nvenc",
       Codec::kH264,
       70,
       true,
       {{"preset", "p4"},
        {"tune", "ull"},
        {"rc", "vbr"},
        {"zerolatency", "1"},
        {"delay", "0"},
        {"forced-idr", "1"}},
       std::nullopt},
      {"hevc_nvenc",
       Codec::kH265,
       70,
       false,
       {{"preset", "p4"},
        {"tune", "ull"},
        {"rc", "vbr"},
        {"zerolatency", "1"},
        {"delay", "0"},
        {"forced-idr", "1"}},
       std::nullopt},
      {"h264_amf",
       Codec::kH264,
       0,
       false,
       {{"usage", "ultralowlatency"},
        {"rc", "qvbr"},
        {"forced_idr", "1"},
        {"qvbr_quality_level", "1"},
        {"profile", "constrained_baseline"}},
       std::nullopt},
      {"h264_amf",
       Codec::kH264,
       100,
       true,
       {{"usage", "ultralowlatency"},
        {"rc", "qvbr"},
        {"forced_idr", "1"},
        {"qvbr_quality_level", "51"},
        {"profile", "high"}},
       std::nullopt},
      {"h264_qsv",
       Codec::kH264,
       70,
       false,
       {{"preset", "veryfast"},
        {"async_depth", "1"},
        {"look_ahead", "0"},
        {"forced_idr", "1"},
        {"profile", "baseline"}},
       15},
      {"av1_vaapi", Codec::kAv1, 70, false, {{"rc_mode", "QVBR"}}, 18},
      {"h264_vaapi", Codec::kH264, 70, true, {{"rc_mode", "QVBR"}, {"profile", "high"}}, 15},
      {"h264_videotoolbox",
       Codec::kH264,
       150,
       false,
       {{"realtime", "1"}, {"allow_sw", "1"}, {"profile", "constrained_baseline"}},
       100},
      {"libx264", Codec::kH264, 70, false, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto s = settings_for(c.name, c.codec);
    s.quality = c.quality;
    s.h264_high = c.high;
    auto p = plan(s).value();
    EXPECT_EQ(options_of(p), c.expected) << c.name << " quality " << c.quality;
    EXPECT_EQ(p.global_quality, c.global_quality) << c.name;
  }
}

TEST(EncoderPlan, VideoToolboxHardwareForbidsSoftware) {
  auto s = settings_for("hevc_videotoolbox", Codec::kH265);
  s.encoder.hardware = true;
  EXPECT_EQ(options_of(plan(s).value())["allow_sw"], "0");
}

TEST(EncoderPlan, SvtRunsAtAShareOfTheCeiling) {
  auto s = settings_for("libsvtav1", Codec::kAv1);
  auto p = plan(s).value();
  EXPECT_EQ(p.bit_rate, 1'400'000);
  EXPECT_EQ(p.max_rate, 0);
  EXPECT_EQ(p.rc_buffer_size, 140'000);
  EXPECT_EQ(options_of(p)["preset"], "10");
  EXPECT_EQ(options_of(p)["svtav1-params"],
            "rtc=1:scm=2:pred-struct=1:buf-initial-sz=25:buf-optimal-sz=25");
  s.quality = 5;
  EXPECT_EQ(plan(s).value().bit_rate, 200'000);
}

TEST(EncoderPlan, OptionsTextOverridesAndIsChecked) {
  auto s = settings_for("h264_nvenc", Codec::kH264);
  s.options = "  preset=p7\tzerolatency=0 empty= ";
  auto m = options_of(plan(s).value());
  EXPECT_EQ(m["preset"], "p7");
  EXPECT_EQ(m["zerolatency"], "0");
  EXPECT_EQ(m["empty"], "");
  EXPECT_EQ(m["tune"], "ull");

  s.options = " \t ";
  EXPECT_EQ(plan(s).value().options.size(), 7u);

  s.options = "preset=p7 \"bad\"";
  auto failed = plan(s);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "encoder option \"\\\"bad\\\"\" is not key=value");
}

TEST(EncoderOpen, RefusesWhatIsNoVideoEncoder) {
  auto frame = picture(640, 360, 0);
  auto unknown = Encoder::open(settings_for("no_such_encoder", Codec::kH264), *frame);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), "no encoder no_such_encoder");
  auto audio = Encoder::open(settings_for("libopus", Codec::kH264), *frame);
  ASSERT_FALSE(audio.ok());
  EXPECT_EQ(audio.error().message(), av::error_text(AVERROR_INVALIDDATA));
  auto bad_option = settings_for("libsvtav1", Codec::kAv1);
  bad_option.options = "novalue";
  auto refused = Encoder::open(bad_option, *frame);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "encoder option \"novalue\" is not key=value");
}

TEST(EncoderOpen, ConvertsOnlyWhenTheEncoderCannotTakeTheFrame) {
  struct Case {
    AVPixelFormat format;
    int width, height;
    bool converts;
  };
  const Case cases[] = {
      {AV_PIX_FMT_YUV420P, 640, 360, false},  // taken as it is
      {AV_PIX_FMT_YUV420P, 1280, 720, true},  // scaled
      {AV_PIX_FMT_NV12, 640, 360, true},      // SVT-AV1 takes planar 4:2:0 only
  };
  for (const auto& c : cases) {
    auto frame = picture(c.width, c.height, 0, c.format);
    auto e = svt_av1::Encoder::open(settings_for("libsvtav1", Codec::kAv1), *frame);
    ASSERT_TRUE(e.ok()) << e.error().joined();
    EXPECT_EQ(e.value().converts(), c.converts) << c.width;
    auto packets = e.value().encode(*frame, 0, kRunStart, true);
    ASSERT_TRUE(packets.ok()) << packets.error().joined();
  }
}

TEST(EncoderOpen, SvtAv1ChecksTheOptionsItKnows) {
  struct Case {
    std::string options;
    std::string error;  // empty: opens
  };
  const Case cases[] = {
      {"preset=12", ""},
      {"preset=fast", av::error_text(AVERROR(EINVAL))},
      {"preset=14", av::error_text(AVERROR(ERANGE))},
      {"crf=30", ""},
      {"qp=64", av::error_text(AVERROR(ERANGE))},
      // Pairs the library does not know, and keys that are not the encoder's, are skipped.
      {"svtav1-params=no-such-key=1:scm=0 no_such_option=1", ""},
      {"svtav1-params=scm", av::error_text(AVERROR(EINVAL))},
  };
  auto frame = picture(320, 180, 0, AV_PIX_FMT_YUV420P);
  for (const auto& c : cases) {
    auto s = settings_for("libsvtav1", Codec::kAv1, 320, 180);
    s.options = c.options;
    auto e = Encoder::open(s, *frame);
    EXPECT_EQ(e.ok() ? "" : e.error().message(), c.error) << c.options;
  }
}

// Encodes `count` moving pictures of `source` size, asking for a keyframe at `key_at`.
std::vector<Encoded> encode_run(Encoder& e, int count, int key_at, int width, int height) {
  std::vector<Encoded> out;
  const auto start = kRunStart;
  for (int i = 0; i < count; ++i) {
    auto frame = picture(width, height, i);
    auto packets = e.encode(*frame, i * 3000, start + std::chrono::milliseconds(33 * i),
                            i == 0 || i == key_at);
    EXPECT_TRUE(packets.ok()) << packets.error().joined();
    if (!packets.ok()) break;
    for (auto& p : packets.value())
      out.push_back(std::move(p));
  }
  return out;
}

TEST(EncoderStream, SvtAv1DecodesWithTheRequestedKeyframes) {
  auto frame = picture(1280, 720, 0);
  auto s = settings_for("libsvtav1", Codec::kAv1);
  auto e = Encoder::open(s, *frame);
  ASSERT_TRUE(e.ok()) << e.error().joined();
  auto packets = encode_run(e.value(), 30, 20, 1280, 720);
  // Every frame but the last is out; the keyframe's new encoder started after the old one had
  // given up the frame before it.
  ASSERT_EQ(packets.size(), 30 - svt_av1::kFramesHeld);
  EXPECT_TRUE(e.value().holds_frame());
  auto file = testing::temp_dir("svt") / "out.ivf";
  {
    testing::IvfWriter ivf(file, 640, 360);
    for (const auto& p : packets)
      ivf.frame(p.bytes, p.pts);
  }
  auto d = testing::probe(file, "ivf");
  EXPECT_EQ(d.errors, "");
  EXPECT_EQ(d.frames, static_cast<int>(packets.size()));
  EXPECT_EQ(d.width, 640);
  EXPECT_EQ(d.height, 360);
  EXPECT_EQ(d.keyframe_at, (std::vector<int>{0, 20}));
  for (std::size_t i = 0; i < packets.size(); ++i) {
    EXPECT_EQ(packets[i].keyframe, i == 0 || i == 20) << i;
    EXPECT_EQ(packets[i].pts, static_cast<std::int64_t>(i) * 3000);
    // Each packet carries the capture instant of its own frame, whatever the encoder's delay.
    EXPECT_EQ(packets[i].captured, kRunStart + std::chrono::milliseconds(33 * i)) << i;
  }
}

struct ProcessUse {
  long anon_kb = 0;
  int threads = 0;
};

ProcessUse process_use() {
  ProcessUse u;
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "RssAnon:") status >> u.anon_kb;
    if (key == "Threads:") status >> u.threads;
  }
  return u;
}

// SVT-AV1 at 1080p, stream after stream (each with a keyframe, which starts a second library
// stream for a while): the library runs a few dozen threads at most, not hundreds, and what it
// allocated is handed back when a stream closes, so the process ends as it began.
TEST(EncoderStream, SvtAv1StreamsLeaveNeitherMemoryNorThreadsBehind) {
  constexpr int kWidth = 1920, kHeight = 1080, kSessions = 4, kFrames = 8;
  constexpr int kMostThreads = 40;
  constexpr long kMostGrowthKb = 64 * 1024;
  auto s = settings_for("libsvtav1", Codec::kAv1, kWidth, kHeight);
  std::vector<av::Frame> frames;
  for (int i = 0; i < kFrames; ++i)
    frames.push_back(picture(kWidth, kHeight, i));
  const ProcessUse before = process_use();
  int most_threads = 0;
  for (int session = 0; session < kSessions; ++session) {
    auto e = Encoder::open(s, *frames[0]);
    ASSERT_TRUE(e.ok()) << e.error().joined();
    for (int i = 0; i < kFrames; ++i) {
      auto packets = e.value().encode(*frames[i], i * 3000, kRunStart, i == 0 || i == kFrames / 2);
      ASSERT_TRUE(packets.ok()) << packets.error().joined();
      most_threads = std::max(most_threads, process_use().threads);
    }
  }
  const ProcessUse after = process_use();
  EXPECT_LE(most_threads - before.threads, kMostThreads);
  EXPECT_EQ(after.threads, before.threads);
#ifndef VORNALITH_SANITIZE_BUILD
  // (A sanitizer's allocator keeps freed memory aside on purpose.)
  EXPECT_LT(after.anon_kb - before.anon_kb, kMostGrowthKb)
      << before.anon_kb << " kB before, " << after.anon_kb << " kB after";
#endif
}

// A frame's packet leaves as soon as the encoder has it: at once, or (SVT-AV1, which keeps the
// latest frame) when the next frame goes in, not frames later.
TEST(EncoderStream, EachPacketLeavesWithTheFrameOrTheNextOne) {
  ASSERT_NE(testing::debian_openh264(), nullptr);
  struct Case {
    std::string name;
    Codec codec;
    std::size_t held;
  };
  const Case cases[] = {
      {"openh264", Codec::kH264, 0},
      {"libsvtav1", Codec::kAv1, svt_av1::kFramesHeld},
  };
  constexpr int kFrames = 12;
  for (const auto& c : cases) {
    auto e = Encoder::open(settings_for(c.name, c.codec, 320, 180), *picture(320, 180, 0));
    ASSERT_TRUE(e.ok()) << e.error().joined();
    for (int i = 0; i < kFrames; ++i) {
      auto frame = picture(320, 180, i);
      auto packets = e.value().encode(*frame, i * 3000, kRunStart, i == 0);
      ASSERT_TRUE(packets.ok()) << packets.error().joined();
      std::vector<std::int64_t> pts;
      for (const auto& p : packets.value())
        pts.push_back(p.pts);
      const int out = i - static_cast<int>(c.held);
      EXPECT_EQ(pts, out < 0 ? std::vector<std::int64_t>{} : std::vector<std::int64_t>{out * 3000})
          << c.name << " frame " << i;
      EXPECT_EQ(e.value().holds_frame(), c.held > 0) << c.name;
    }
  }
}

TEST(EncoderStream, OpenH264DecodesWithTheRequestedKeyframes) {
  ASSERT_NE(testing::debian_openh264(), nullptr);
  auto frame = picture(1280, 720, 0);
  auto e = Encoder::open(settings_for("openh264", Codec::kH264), *frame);
  ASSERT_TRUE(e.ok()) << e.error().joined();
  auto packets = encode_run(e.value(), 30, 12, 1280, 720);
  auto file = testing::temp_dir("openh264") / "out.h264";
  {
    std::ofstream out(file, std::ios::binary);
    for (const auto& p : packets) {
      out.write(reinterpret_cast<const char*>(p.bytes.data()),
                static_cast<std::streamsize>(p.bytes.size()));
    }
  }
  auto d = testing::probe(file, "h264");
  EXPECT_EQ(d.errors, "");
  EXPECT_EQ(d.frames, static_cast<int>(packets.size()));
  EXPECT_GE(d.frames, 25);
  EXPECT_EQ(d.width, 640);
  EXPECT_EQ(d.height, 360);
  ASSERT_FALSE(packets.empty());
  EXPECT_TRUE(packets.front().keyframe);
  int marked = 0;
  for (const auto& p : packets)
    marked += p.keyframe;
  EXPECT_EQ(marked, d.keyframes);
  EXPECT_GE(d.keyframes, 2);
}

// A rate change while the encoder runs: OpenH264's frames shrink to the new rate; an FFmpeg
// encoder refuses it (it is opened anew). (Noise makes OpenH264 choose keyframes of its own, so
// they are not counted here; the stream loop's test shows that the change asks for none.)
TEST(EncoderStream, OpenH264TakesANewRateWhileItRunsAndFfmpegEncodersDoNot) {
  ASSERT_NE(testing::debian_openh264(), nullptr);
  constexpr int kWidth = 320, kHeight = 180, kFrames = 30;
  std::mt19937 random(5);
  // Noise, new in every frame: the encoder's output is as large as its rate lets it be.
  auto noise = [&] {
    auto f = picture(kWidth, kHeight, 0);
    for (int plane = 0; plane < 2; ++plane) {
      for (int y = 0; y < (plane ? kHeight / 2 : kHeight); ++y) {
        std::uint8_t* row = f->data[plane] + y * f->linesize[plane];
        for (int x = 0; x < kWidth; ++x)
          row[x] = static_cast<std::uint8_t>(16 + random() % 220);
      }
    }
    return f;
  };
  auto s = settings_for("openh264", Codec::kH264, kWidth, kHeight);
  s.quality = 100;
  s.max_bitrate = 4'000'000;
  auto first = noise();
  auto e = Encoder::open(s, *first);
  ASSERT_TRUE(e.ok()) << e.error().joined();
  std::int64_t pts = 0;
  auto run = [&](int frames, std::size_t& bytes) {
    for (int i = 0; i < frames; ++i) {
      auto f = noise();
      auto packets = e.value().encode(*f, pts, kRunStart, pts == 0);
      pts += 3000;
      ASSERT_TRUE(packets.ok()) << packets.error().joined();
      for (const auto& p : packets.value())
        bytes += p.bytes.size();
    }
  };
  std::size_t before = 0, after = 0;
  run(kFrames, before);
  ASSERT_TRUE(e.value().set_bitrate(400'000));
  run(kFrames, after);
  EXPECT_LT(after * 3, before) << before << " bytes, then " << after;

  auto svt = Encoder::open(settings_for("libsvtav1", Codec::kAv1), *picture(640, 360, 0));
  ASSERT_TRUE(svt.ok()) << svt.error().joined();
  EXPECT_FALSE(svt.value().set_bitrate(400'000));
}

TEST(OpenH264Parameters, FollowQualityCeilingAndFrameRate) {
  struct Case {
    std::uint64_t max_bitrate;
    std::uint32_t quality;
    int target;
  };
  const Case cases[] = {
      {2'000'000, 70, 1'400'000},
      {2'000'000, 0, 200'000},
      {2'000'000, 5, 200'000},
      {2'000'000, 150, 2'000'000},
      {std::uint64_t{1} << 40, 100, 2'147'483'647},
      {std::numeric_limits<std::uint64_t>::max(), 100, 2'147'483'647},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(openh264::target_bitrate(c.max_bitrate, c.quality), c.target) << c.quality;
  }
  EXPECT_EQ(openh264::max_frame_rate(0), 60.0f);
  EXPECT_EQ(openh264::max_frame_rate(24), 24.0f);
  EXPECT_EQ(openh264::timestamp_ms(89), 0);
  EXPECT_EQ(openh264::timestamp_ms(90), 1);
}

TEST(Catalogue, OffersWhatOpensHereAndNoHardware) {
  ASSERT_NE(testing::debian_openh264(), nullptr);
  setenv("VORNALITH_DEBUG", "", 1);
  auto found = available();
  unsetenv("VORNALITH_DEBUG");
  EXPECT_EQ(av_log_get_level(), AV_LOG_ERROR);
  std::vector<std::string> names;
  for (const auto& e : found) {
    names.push_back(e.name);
    EXPECT_FALSE(e.hardware) << e.name << ": there is no encoding hardware on this machine";
  }
  EXPECT_EQ(names, (std::vector<std::string>{"libsvtav1", "openh264"}));
  EXPECT_EQ(found.front().codec, Codec::kAv1);
  EXPECT_EQ(found.back().codec, Codec::kH264);
}

}  // namespace
}  // namespace vornalith::bridge::encode
