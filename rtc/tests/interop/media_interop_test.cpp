// Media against the Python WebRTC peer over loopback: it receives and decodes our H.264 and Opus
// (encoded by ffmpeg at test time), and we receive and depacketise the H.264 it encodes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "rtc/rtp_packetizer.hpp"
#include "rtc/tests/interop/engine_driver.hpp"
#include "rtc/tests/interop/test_data.hpp"

namespace vornalith::rtc::interop {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const Duration kMediaStepLimit = test_time::limit(30s);

// The latest "frames" report of the peer for a kind, or nothing.
std::optional<std::string> frames_report(const EngineDriver& d, const std::string& kind) {
  std::optional<std::string> last;
  for (const std::string& line : d.peer_lines) {
    if (json_field(line, "event") == "frames" && json_field(line, "kind") == kind) last = line;
  }
  return last;
}

TEST(MediaInterop, ThePeerDecodesOurH264AndOpus) {
  Samples samples;
  auto video = samples.h264();
  auto audio = samples.opus();
  if (video.empty() || audio.empty()) GTEST_SKIP() << "ffmpeg with libx264 and libopus needed";
  ASSERT_EQ(video.size(), 60u);

  EngineDriver d({"media", "--role", "offer"});
  auto offer = d.peer_line("type", "offer", kMediaStepLimit);
  ASSERT_TRUE(offer) << "the peer made no offer";
  auto answer = d.engine().accept_offer(*json_field(*offer, "sdp"));
  ASSERT_TRUE(std::holds_alternative<std::string>(answer)) << std::get<Error>(answer).message;
  d.peer().send("{\"type\": \"answer\", \"sdp\": " + json_string(std::get<std::string>(answer)) +
                "}");
  std::string video_mid, audio_mid;
  d.pump([&] { return !d.events.empty(); }, kMediaStepLimit);
  for (const Event& e : d.events) {
    if (auto* added = std::get_if<MediaAdded>(&e)) {
      EXPECT_EQ(added->direction, Direction::kSendOnly);
      (added->kind == MediaKind::kVideo ? video_mid : audio_mid) = added->mid;
    }
  }
  ASSERT_FALSE(video_mid.empty());
  ASSERT_FALSE(audio_mid.empty());
  ASSERT_TRUE(d.pump(
      [&] {
        for (const Event& e : d.events)
          if (std::holds_alternative<Connected>(e)) return true;
        return false;
      },
      kMediaStepLimit))
      << [&] {
           std::string all;
           for (const std::string& line : d.peer_lines)
             all += line.substr(0, 300) + "\n";
           for (const std::string& e : d.errors)
             all += "error: " + e + "\n";
           return all + std::get<std::string>(answer);
         }();
  uint8_t h264 = 0, opus = 0;
  for (const PayloadParams& p : d.engine().payload_params(video_mid))
    if (p.codec == Codec::kH264 && h264 == 0) h264 = p.pt;
  for (const PayloadParams& p : d.engine().payload_params(audio_mid))
    if (p.codec == Codec::kOpus) opus = p.pt;
  ASSERT_NE(h264, 0);
  ASSERT_NE(opus, 0);

  // Real time: a frame every 33 ms, audio every 20 ms.
  Instant start = real_now();
  size_t next_video = 0, next_audio = 0;
  ASSERT_TRUE(d.pump(
      [&] {
        Duration elapsed = real_now() - start;
        while (next_video < video.size() && elapsed >= next_video * 33ms) {
          auto r = d.engine().writer(video_mid)->write(h264, real_now(), next_video * 3000,
                                                       video[next_video]);
          EXPECT_EQ(r.status, WriteStatus::kWritten) << r.error;
          ++next_video;
        }
        while (next_audio < audio.size() && elapsed >= next_audio * 20ms) {
          auto r = d.engine().writer(audio_mid)->write(opus, real_now(), next_audio * 960,
                                                       audio[next_audio]);
          EXPECT_EQ(r.status, WriteStatus::kWritten) << r.error;
          ++next_audio;
        }
        auto v = frames_report(d, "video");
        auto a = frames_report(d, "audio");
        // The peer's jitter buffer keeps the last frames until more arrive.
        return v && a && std::stoi(json_field(*v, "count").value_or("0")) >= 50 &&
               std::stoi(json_field(*a, "count").value_or("0")) >= 90;
      },
      kMediaStepLimit))
      << "video: " << frames_report(d, "video").value_or("none")
      << ", audio: " << frames_report(d, "audio").value_or("none");
  auto v = *frames_report(d, "video");
  EXPECT_EQ(json_field(v, "width"), "320");
  EXPECT_EQ(json_field(v, "height"), "240");
  EXPECT_EQ(json_field(v, "errors"), "0") << "decoder warnings";
  EXPECT_TRUE(d.errors.empty());
  d.peer().send("{\"cmd\": \"quit\"}");
}

TEST(MediaInterop, WeReceiveThePeersH264) {
  EngineDriver d({"media", "--role", "answer"});
  std::string video = d.engine().add_media(MediaKind::kVideo, Direction::kRecvOnly);
  d.engine().create_channel("control");
  d.peer().send("{\"type\": \"offer\", \"sdp\": " + json_string(d.engine().create_offer()) + "}");
  auto answer = d.peer_line("type", "answer", kMediaStepLimit);
  ASSERT_TRUE(answer) << "the peer did not answer";
  ASSERT_FALSE(d.engine().accept_answer(*json_field(*answer, "sdp")));
  auto frames = [&] {
    std::vector<MediaData> out;
    for (const Event& e : d.events)
      if (auto* m = std::get_if<MediaData>(&e); m && m->mid == video) out.push_back(*m);
    return out;
  };
  ASSERT_TRUE(d.pump([&] { return frames().size() >= 30; }, kMediaStepLimit))
      << frames().size() << " frames";
  auto got = frames();
  EXPECT_TRUE(got[0].keyframe);
  EXPECT_EQ(got[0].codec, Codec::kH264);
  for (size_t i = 1; i < got.size(); ++i)
    EXPECT_GT(got[i].rtp_time, got[i - 1].rtp_time);

  // What we reassembled decodes.
  Samples scratch;
  fs::path file = scratch.dir() / "received.h264";
  {
    std::ofstream out(file, std::ios::binary);
    for (const MediaData& m : got)
      out.write(reinterpret_cast<const char*>(m.bytes.data()),
                static_cast<std::streamsize>(m.bytes.size()));
  }
  fs::path log = scratch.dir() / "decode.log";
  EXPECT_TRUE(
      run_quietly("ffmpeg -v error -f h264 -i " + file.string() + " -f null - 2>" + log.string()));
  EXPECT_EQ(fs::file_size(log), 0u) << "decoder errors";
  d.peer().send("{\"cmd\": \"quit\"}");
}

}  // namespace
}  // namespace vornalith::rtc::interop
