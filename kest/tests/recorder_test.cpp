// The recorder against frames made by ffmpeg: an H.264 and an H.265 stream (a keyframe every 30
// frames, parameter sets with each) and Opus audio, read back packet by packet with libavformat
// and fed in as a session would receive them; the files written are checked with ffprobe.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

extern "C" {
#include <libavformat/avformat.h>
}

#include "kest/recorder.hpp"
#include "kest/tests/program_support.hpp"

namespace vornalith::kest {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFrames = 60;
constexpr std::uint32_t kWidth = 320;
constexpr std::uint32_t kHeight = 240;

// The packets of a file, in file order.
std::vector<std::vector<std::uint8_t>> packets_of(const fs::path& path,
                                                  std::vector<std::int64_t>* pts = nullptr) {
  std::vector<std::vector<std::uint8_t>> out;
  AVFormatContext* context = nullptr;
  if (avformat_open_input(&context, path.c_str(), nullptr, nullptr) < 0) return out;
  avformat_find_stream_info(context, nullptr);
  AVPacket* packet = av_packet_alloc();
  while (av_read_frame(context, packet) >= 0) {
    out.emplace_back(packet->data, packet->data + packet->size);
    if (pts) pts->push_back(packet->pts);
    av_packet_unref(packet);
  }
  av_packet_free(&packet);
  avformat_close_input(&context);
  return out;
}

std::string probe(const fs::path& path) {
  std::string command = "ffprobe -v error -show_entries stream=codec_name,width,height:format="
                        "duration -of compact " +
                        testing::shell_quote(path.string()) + " 2>&1";
  std::string text;
  FILE* pipe = ::popen(command.c_str(), "r");
  char buffer[1024];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
    text.append(buffer, n);
  ::pclose(pipe);
  return text;
}

class KestRecorder : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/kest-recorder-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    const std::string video = " -f lavfi -i testsrc=size=320x240:rate=30 -frames:v 60 -g 30 "
                              "-bf 0 -pix_fmt yuv420p ";
    std::string make =
        "ffmpeg -v error -y" + video + "-c:v libx264 -x264-params repeat-headers=1 -f h264 " +
        (dir_ / "in.h264").string() + " && ffmpeg -v error -y" + video +
        "-c:v libx265 -x265-params repeat-headers=1:log-level=none -f hevc " +
        (dir_ / "in.h265").string() +
        " && ffmpeg -v error -y -f lavfi -i sine=frequency=440:duration=2 -c:a libopus -f ogg " +
        (dir_ / "in.ogg").string();
    ASSERT_EQ(std::system(make.c_str()), 0);
    h264_ = packets_of(dir_ / "in.h264");
    h265_ = packets_of(dir_ / "in.h265");
    opus_ = packets_of(dir_ / "in.ogg", &opus_pts_);
    ASSERT_EQ(h264_.size(), static_cast<std::size_t>(kFrames));
    ASSERT_EQ(h265_.size(), static_cast<std::size_t>(kFrames));
    ASSERT_FALSE(opus_.empty());
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  // Video frame `i` of `codec` as received: 90 kHz ticks, arrivals in the past.
  static MediaPacket frame(MediaCodec codec, int i, bool contiguous = true) {
    MediaPacket p;
    p.codec = codec;
    p.ticks = 1'000'000 + static_cast<std::uint64_t>(i) * 3000;
    p.frequency = kVideoClockRate;
    p.arrival = base_ + std::chrono::milliseconds(i * 33);
    p.contiguous = contiguous;
    p.mid = "0";
    p.payload = (codec == MediaCodec::kH264 ? h264_ : h265_)[static_cast<std::size_t>(i)];
    return p;
  }
  static MediaPacket audio(std::size_t i) {
    MediaPacket p;
    p.codec = MediaCodec::kOpus;
    p.ticks = static_cast<std::uint64_t>(opus_pts_[i] < 0 ? 0 : opus_pts_[i]);
    p.frequency = kAudioClockRate;
    p.arrival = base_ + std::chrono::milliseconds(opus_pts_[i] / 48);
    p.mid = "1";
    p.payload = opus_[i];
    return p;
  }
  static fs::path file(const std::string& name) { return dir_ / name; }

  static inline fs::path dir_;
  static inline std::vector<std::vector<std::uint8_t>> h264_, h265_, opus_;
  static inline std::vector<std::int64_t> opus_pts_;
  static inline Clock::time_point base_ = Clock::now() - std::chrono::seconds(30);
};

TEST_F(KestRecorder, VideoAndAudioThroughTheRecordingThread) {
  Recording recording{Recorder(file("both.mkv").string())};
  EXPECT_TRUE(recording.needs_keyframe());
  std::size_t a = 0;
  for (int i = 0; i < kFrames; ++i) {
    // Interleaved as they would arrive: the audio up to this frame's time.
    while (a < opus_.size() && opus_pts_[a] * 30 <= i * 48000)
      ASSERT_TRUE(recording.offer(audio(a++), VideoSize{kWidth, kHeight}));
    ASSERT_TRUE(recording.offer(frame(MediaCodec::kH264, i), VideoSize{kWidth, kHeight}));
    // The queue holds 256; give the thread time to drain now and then.
    if (i % 20 == 0) ::usleep(20'000);
  }
  Recorder recorder = recording.stop();
  ASSERT_EQ(recorder.video_codec(), MediaCodec::kH264);
  auto seconds = recorder.finish();
  ASSERT_TRUE(seconds.ok()) << seconds.error().joined();
  EXPECT_NEAR(seconds.value(), 59.0 / 30, 0.05);
  std::string probed = probe(file("both.mkv"));
  EXPECT_NE(probed.find("stream|codec_name=h264|width=320|height=240"), std::string::npos)
      << probed;
  EXPECT_NE(probed.find("stream|codec_name=opus"), std::string::npos) << probed;
  auto at = probed.find("format|duration=");
  ASSERT_NE(at, std::string::npos) << probed;
  EXPECT_NEAR(std::stod(probed.substr(at + 16)), 2.0, 0.15);
}

TEST_F(KestRecorder, OpensOnlyAtAKeyframeWithSizeAndParameterSets) {
  struct Case {
    std::string name;
    MediaCodec codec;
    // Frames fed, and whether the size is known for each.
    int from, to;
    int size_from;
    double want_seconds;
  };
  const Case cases[] = {
      // Deltas first: nothing until the keyframe at frame 30.
      {"deltas first", MediaCodec::kH264, 5, 60, 0, 29.0 / 30},
      // The first keyframe comes before any status: the next one opens the file.
      {"keyframe before size", MediaCodec::kH264, 0, 60, 1, 29.0 / 30},
      {"h265", MediaCodec::kH265, 0, 60, 0, 59.0 / 30},
      {"no keyframe at all", MediaCodec::kH264, 1, 29, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = file(c.name + ".mkv");
    { std::ofstream(path) << ""; }
    Recorder recorder(path.string());
    for (int i = c.from; i < c.to; ++i) {
      std::optional<VideoSize> size;
      if (i >= c.size_from) size = VideoSize{kWidth, kHeight};
      ASSERT_FALSE(recorder.write(frame(c.codec, i), size));
    }
    auto seconds = recorder.finish();
    ASSERT_TRUE(seconds.ok()) << seconds.error().joined();
    EXPECT_NEAR(seconds.value(), c.want_seconds, 0.01);
    if (c.want_seconds == 0) {
      EXPECT_EQ(fs::file_size(path), 0u);
      EXPECT_FALSE(recorder.video_codec());
    } else {
      EXPECT_NE(probe(path).find(c.codec == MediaCodec::kH264 ? "codec_name=h264"
                                                              : "codec_name=hevc"),
                std::string::npos);
    }
  }
}

TEST_F(KestRecorder, GapsAndStaleTimestampsWaitForTheNextKeyframe) {
  Recorder recorder(file("gaps.mkv").string());
  VideoSize size{kWidth, kHeight};
  for (int i = 0; i < 10; ++i)
    ASSERT_FALSE(recorder.write(frame(MediaCodec::kH264, i), size));
  EXPECT_FALSE(recorder.waiting());
  // A timestamp that does not increase is dropped, and video waits for a keyframe.
  ASSERT_FALSE(recorder.write(frame(MediaCodec::kH264, 9), size));
  EXPECT_TRUE(recorder.waiting());
  ASSERT_FALSE(recorder.write(frame(MediaCodec::kH264, 10), size));
  EXPECT_TRUE(recorder.waiting());
  ASSERT_FALSE(recorder.write(frame(MediaCodec::kH264, 30), size));
  EXPECT_FALSE(recorder.waiting());
  // A gap the stack reports does the same.
  ASSERT_FALSE(recorder.write(frame(MediaCodec::kH264, 32, false), size));
  EXPECT_TRUE(recorder.waiting());
  auto seconds = recorder.finish();
  ASSERT_TRUE(seconds.ok());
  EXPECT_NEAR(seconds.value(), 30.0 / 30, 0.01);
}

TEST_F(KestRecorder, ACodecChangeFailsTheRecording) {
  Recorder recorder(file("switch.mkv").string());
  VideoSize size{kWidth, kHeight};
  ASSERT_FALSE(recorder.write(frame(MediaCodec::kH264, 0), size));
  auto failed = recorder.write(frame(MediaCodec::kH265, 0), size);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->joined(),
            "the desktop switched from H264 to H265, which one recording cannot hold");
  recorder.set_error(failed->joined());
  ASSERT_FALSE(recorder.write(frame(MediaCodec::kH264, 1), size));
  auto seconds = recorder.finish();
  ASSERT_FALSE(seconds.ok());
  EXPECT_EQ(seconds.error().joined(),
            "recording failed: the desktop switched from H264 to H265, which one recording "
            "cannot hold");
}

TEST_F(KestRecorder, AFileThatCannotBeCreatedFailsOnce) {
  Recording recording{Recorder((dir_ / "missing" / "x.mkv").string())};
  ASSERT_TRUE(recording.offer(frame(MediaCodec::kH264, 0), VideoSize{kWidth, kHeight}));
  ASSERT_TRUE(recording.offer(frame(MediaCodec::kH264, 1), VideoSize{kWidth, kHeight}));
  Recorder recorder = recording.stop();
  auto seconds = recorder.finish();
  ASSERT_FALSE(seconds.ok());
  EXPECT_EQ(seconds.error().joined().rfind("recording failed: create " +
                                               (dir_ / "missing" / "x.mkv").string() + ": ",
                                           0),
            0u)
      << seconds.error().joined();
}

}  // namespace
}  // namespace vornalith::kest
