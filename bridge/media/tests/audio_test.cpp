#include "bridge/media/audio.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <deque>
#include <fstream>

extern "C" {
#include <libavformat/avformat.h>
}

#include "bridge/media/tests/stream_fakes.hpp"

namespace vornalith::bridge::audio {
namespace {

using testing::FakeLink;
using testing::VirtualTime;

// Blocks of a stereo tone, then whatever end the test scripts.
class ToneSource final : public stream::SoundSource {
 public:
  ToneSource(double frequency, double level, std::vector<std::size_t> block_values)
      : frequency_(frequency), level_(level), sizes_(block_values.begin(), block_values.end()) {}

  stream::Receive receive(stream::Clock::duration) override {
    if (on_receive) on_receive(received_);
    ++received_;
    if (sizes_.empty()) return end;
    std::vector<float> samples(sizes_.front());
    sizes_.pop_front();
    for (std::size_t i = 0; i < samples.size(); i += 2) {
      const double t = static_cast<double>(sample_++) / kSampleRate;
      samples[i] = samples[i + 1] =
          static_cast<float>(level_ * std::sin(2 * M_PI * frequency_ * t));
    }
    return stream::receive::Block{stream::Sound{std::move(samples), stream::Clock::now()}};
  }

  stream::Receive end = stream::receive::Closed{};
  std::function<void(int)> on_receive;

 private:
  double frequency_, level_;
  std::deque<std::size_t> sizes_;
  std::uint64_t sample_ = 0;
  int received_ = 0;
};

TEST(AudioLoop, CutsTwentyMillisecondFramesAcrossBlocks) {
  struct Case {
    std::vector<std::size_t> blocks;
    std::size_t packets;
  };
  const Case cases[] = {
      {{960}, 0},                      // one PulseAudio block waits for the next
      {{960, 960}, 1},                 // two make one frame
      {{700, 700, 700, 700, 700}, 1},  // 3500 values: one frame, 1580 left over
      {{1920 * 3 + 10}, 3},
  };
  for (const auto& c : cases) {
    VirtualTime time;
    FakeLink link{time};
    ToneSource source(440, 0.5, c.blocks);
    auto end = run(source, link);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->error.message(), "native audio capture stopped");
    EXPECT_FALSE(end->capture);
    EXPECT_EQ(link.started, 1);
    // libopus holds back its first frame's worth of look-ahead at most.
    EXPECT_LE(link.packets.size(), c.packets);
    EXPECT_GE(link.packets.size() + 1, c.packets);
  }
}

TEST(AudioLoop, PresentationTimesCountSamplesAndEveryPacketIsKey) {
  VirtualTime time;
  FakeLink link{time};
  ToneSource source(440, 0.5, std::vector<std::size_t>(40, 960));
  run(source, link);
  ASSERT_GE(link.packets.size(), 18u);
  // libopus stamps its packets earlier by its look-ahead; the first is clamped to 0.
  EXPECT_EQ(link.packets[0].pts, 0u);
  for (std::size_t i = 1; i < link.packets.size(); ++i) {
    EXPECT_EQ(link.packets[i].pts - link.packets[i - 1].pts, i == 1 ? 960u - 120u : 960u) << i;
  }
  for (const auto& p : link.packets)
    EXPECT_TRUE(p.keyframe);
}

TEST(AudioLoop, EndsAsTheServerOrTheSourceSays) {
  {
    VirtualTime time;
    FakeLink link{time};
    ToneSource source(440, 0.5, std::vector<std::size_t>(100, 960));
    source.on_receive = [&link](int n) {
      // Commands are consumed and ignored; closing the channel ends the stream quietly.
      if (n == 2) link.commands.push_back(stream::Keyframe{});
      if (n == 3) link.commands.push_back(stream::Bandwidth{1});
      if (n == 6) link.closed = true;
    };
    EXPECT_FALSE(run(source, link));
    EXPECT_TRUE(link.commands.empty());
  }
  {
    VirtualTime time;
    FakeLink link{time};
    ToneSource source(440, 0.5, {960, 960});
    source.end = stream::receive::SourceError{"no monitor source"};
    auto end = run(source, link);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->error.message(), "no monitor source");
    EXPECT_FALSE(end->capture);
  }
}

// Writes Opus packets into an Ogg file with libavformat.
void write_ogg(const std::filesystem::path& file,
               const std::vector<std::vector<std::uint8_t>>& packets,
               const std::vector<testing::SentPacket>& meta) {
  AVFormatContext* out = nullptr;
  ASSERT_GE(avformat_alloc_output_context2(&out, nullptr, "ogg", file.c_str()), 0);
  AVStream* st = avformat_new_stream(out, nullptr);
  st->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
  st->codecpar->codec_id = AV_CODEC_ID_OPUS;
  st->codecpar->sample_rate = kSampleRate;
  av_channel_layout_default(&st->codecpar->ch_layout, kChannels);
  // The OpusHead of a stereo 48 kHz stream with libopus's usual pre-skip.
  static const std::uint8_t head[] = {'O',  'p',  'u',  's',  'H', 'e', 'a', 'd', 1, 2,
                                      0x38, 0x01, 0x80, 0xbb, 0,   0,   0,   0,   0};
  st->codecpar->extradata = static_cast<std::uint8_t*>(av_mallocz(sizeof head + 64));
  std::memcpy(st->codecpar->extradata, head, sizeof head);
  st->codecpar->extradata_size = sizeof head;
  st->time_base = AVRational{1, kSampleRate};
  ASSERT_GE(avio_open(&out->pb, file.c_str(), AVIO_FLAG_WRITE), 0);
  ASSERT_GE(avformat_write_header(out, nullptr), 0);
  for (std::size_t i = 0; i < packets.size(); ++i) {
    AVPacket* p = av_packet_alloc();
    av_new_packet(p, static_cast<int>(packets[i].size()));
    std::memcpy(p->data, packets[i].data(), packets[i].size());
    p->pts = p->dts = static_cast<std::int64_t>(meta[i].pts);
    p->duration = kFrameSamples;
    p->stream_index = 0;
    av_packet_rescale_ts(p, AVRational{1, kSampleRate}, st->time_base);
    ASSERT_GE(av_interleaved_write_frame(out, p), 0);
    av_packet_free(&p);
  }
  av_write_trailer(out);
  avio_closep(&out->pb);
  avformat_free_context(out);
}

TEST(AudioLoop, AToneDecodesBackAtItsFrequencyAndLevel) {
  VirtualTime time;
  FakeLink link{time};
  const double frequency = 1000, level = 0.5;
  ToneSource source(frequency, level, std::vector<std::size_t>(100, 960));  // one second
  run(source, link);
  ASSERT_GE(link.packets.size(), 45u);
  auto dir = testing::temp_dir("opus");
  write_ogg(dir / "tone.ogg", link.payloads, link.packets);
  auto pcm = dir / "tone.f32";
  auto ran = testing::shell("ffmpeg -v error -y -i " + (dir / "tone.ogg").string() +
                            " -f f32le -ar 48000 " + pcm.string() + " 2>&1");
  ASSERT_EQ(ran.status, 0) << ran.out;
  EXPECT_EQ(ran.out, "");
  auto bytes = testing::read_all(pcm);
  std::vector<float> samples(bytes.size() / sizeof(float));
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  ASSERT_GT(samples.size(), 30'000u);
  // Skip the encoder's start-up, then count rising zero crossings and the RMS level.
  // Left channel only.
  std::size_t from = 4800, crossings = 0, count = 0;
  double sum = 0;
  for (std::size_t i = 2 * from + 2; i < samples.size(); i += 2) {
    if (samples[i - 2] < 0 && samples[i] >= 0) ++crossings;
    sum += samples[i] * samples[i];
    ++count;
  }
  const double seconds = static_cast<double>(count) / kSampleRate;
  EXPECT_NEAR(crossings / seconds, frequency, 10);
  EXPECT_NEAR(std::sqrt(sum / static_cast<double>(count)), level / std::sqrt(2.0), 0.03);
}

}  // namespace
}  // namespace vornalith::bridge::audio
