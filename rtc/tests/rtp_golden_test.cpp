// Streams encoded by ffmpeg's real encoders (x264, x265, SVT-AV1), made at test time: every
// access unit goes through the packetiser and depacketiser, and ffmpeg decodes the round-tripped
// stream to exactly the pictures of the original.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "rtc/rtp_packetizer.hpp"

namespace vornalith::rtc {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "vornalith-rtp-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

bool run(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// The MD5 of the decoded pictures, as ffmpeg's md5 muxer prints it.
std::string decoded_md5(const fs::path& input, const char* format) {
  fs::path out = input.string() + ".md5";
  if (!run(std::string("ffmpeg -v error -f ") + format + " -i " + input.string() + " -f md5 " +
           out.string())) {
    return {};
  }
  Bytes text = read_file(out);
  return std::string(text.begin(), text.end());
}

// Access units of an Annex-B stream, cut before each access unit delimiter.
std::vector<Bytes> access_units(const Bytes& stream, bool h265) {
  std::vector<Bytes> out;
  for (auto unit : split_annex_b(stream)) {
    uint8_t type = h265 ? (unit[0] >> 1) & 0x3F : unit[0] & 0x1F;
    bool delimiter = h265 ? type == 35 : type == 9;
    if (delimiter || out.empty()) out.emplace_back();
    out.back().insert(out.back().end(), {0, 0, 0, 1});
    out.back().insert(out.back().end(), unit.begin(), unit.end());
  }
  return out;
}

// Temporal units of an AV1 low-overhead stream, cut before each temporal delimiter, which RTP
// does not carry.
std::vector<Bytes> temporal_units(const Bytes& stream) {
  std::vector<Bytes> out;
  size_t at = 0;
  while (at < stream.size()) {
    uint8_t header = stream[at];
    size_t header_size = (header & 0x04) ? 2 : 1;
    size_t p = at + header_size;
    uint64_t size = 0;
    for (int shift = 0; p < stream.size(); shift += 7) {
      uint8_t byte = stream[p++];
      size |= uint64_t{byte & 0x7Fu} << shift;
      if (!(byte & 0x80)) break;
    }
    size_t end = p + static_cast<size_t>(size);
    if (end > stream.size()) break;
    if (((header >> 3) & 0x0F) == 2) {
      out.emplace_back();
    } else if (!out.empty()) {
      out.back().insert(out.back().end(), stream.begin() + static_cast<std::ptrdiff_t>(at),
                        stream.begin() + static_cast<std::ptrdiff_t>(end));
    }
    at = end;
  }
  return out;
}

TEST(RtpGolden, EncodedStreamsDecodeTheSameAfterTheRoundTrip) {
  if (!run("command -v ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  struct Case {
    const char* name;
    Codec codec;
    const char* encoder;  // ffmpeg arguments after the input
    const char* format;   // the raw stream format
  };
  const Case cases[] = {
      {"x264", Codec::kH264, "-c:v libx264 -g 15 -x264-params aud=1", "h264"},
      {"x265", Codec::kH265, "-c:v libx265 -g 15 -x265-params aud=1:log-level=error", "hevc"},
      {"svt-av1", Codec::kAv1, "-c:v libsvtav1 -g 15", "obu"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path original = dir.path() / (std::string(c.name) + ".orig");
    fs::path trip = dir.path() / (std::string(c.name) + ".trip");
    ASSERT_TRUE(run(std::string("ffmpeg -v error -f lavfi -i testsrc2=size=640x360:rate=30 ") +
                    "-frames:v 30 " + c.encoder + " -f " + c.format + " " + original.string()));
    Bytes stream = read_file(original);
    std::vector<Bytes> units = c.codec == Codec::kAv1
                                   ? temporal_units(stream)
                                   : access_units(stream, c.codec == Codec::kH265);
    ASSERT_EQ(units.size(), 30u);
    Bytes rebuilt;
    if (c.codec == Codec::kAv1) rebuilt.insert(rebuilt.end(), {0x12, 0x00});
    int keyframes = 0;
    size_t packets = 0;
    for (size_t i = 0; i < units.size(); ++i) {
      auto payloads = packetize(c.codec, units[i], 1100);
      packets += payloads.size();
      for (const Bytes& p : payloads)
        ASSERT_LE(p.size(), 1100u);
      std::vector<std::span<const uint8_t>> views(payloads.begin(), payloads.end());
      auto frame = depacketize(c.codec, views);
      ASSERT_TRUE(frame) << "unit " << i;
      EXPECT_EQ(frame->bytes, units[i]) << "unit " << i;
      if (i == 0) {
        EXPECT_TRUE(frame->keyframe);
      }
      keyframes += frame->keyframe;
      rebuilt.insert(rebuilt.end(), frame->bytes.begin(), frame->bytes.end());
      // The temporal delimiters the depacketiser leaves out go back between units.
      if (c.codec == Codec::kAv1 && i + 1 < units.size())
        rebuilt.insert(rebuilt.end(), {0x12, 0x00});
    }
    EXPECT_GE(keyframes, 2) << "a key frame every 15 pictures";
    EXPECT_GT(packets, units.size());
    write_file(trip, rebuilt);
    std::string expected = decoded_md5(original, c.format);
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(decoded_md5(trip, c.format), expected);
  }
}

}  // namespace
}  // namespace vornalith::rtc
