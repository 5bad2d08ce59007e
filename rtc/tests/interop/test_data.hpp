// What several interop tests send and check: the pattern messages of the data-channel tests,
// and H.264 and Opus samples encoded by ffmpeg at test time.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "rtc/rtp_packetizer.hpp"
#include "rtc/types.hpp"

namespace vornalith::rtc::interop {

// Byte i of a binary message is i % 251; of a text message, the letter 'a' + i % 26.
inline Bytes binary_pattern(size_t size) {
  Bytes b(size);
  for (size_t i = 0; i < size; ++i)
    b[i] = static_cast<uint8_t>(i % 251);
  return b;
}

inline Bytes text_pattern(size_t size) {
  Bytes b(size);
  for (size_t i = 0; i < size; ++i)
    b[i] = static_cast<uint8_t>('a' + i % 26);
  return b;
}

inline bool run_quietly(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

inline Bytes read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The packets of an Ogg stream (RFC 3533): segments of 255 continue a packet, a shorter one ends
// it. Enough for the single logical stream ffmpeg writes.
inline std::vector<Bytes> ogg_packets(const Bytes& ogg) {
  std::vector<Bytes> out;
  Bytes current;
  size_t at = 0;
  while (at + 27 <= ogg.size() && std::equal(ogg.begin() + at, ogg.begin() + at + 4, "OggS")) {
    size_t segments = ogg[at + 26];
    size_t data = at + 27 + segments;
    if (data > ogg.size()) break;
    for (size_t i = 0; i < segments; ++i) {
      size_t n = ogg[at + 27 + i];
      if (data + n > ogg.size()) return out;
      current.insert(current.end(), ogg.begin() + data, ogg.begin() + data + n);
      data += n;
      if (n < 255) out.push_back(std::move(current)), current.clear();
    }
    at = data;
  }
  return out;
}

class Samples {
 public:
  Samples() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vornalith-media-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) dir_ = pattern;
  }
  ~Samples() {
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }
  // 2 s of 320x240 H.264 at 30 frames per second, one access unit each.
  std::vector<Bytes> h264() {
    std::filesystem::path file = dir_ / "video.h264";
    if (!run_quietly(
            "ffmpeg -v error -f lavfi -i testsrc2=size=320x240:rate=30 -frames:v 60 -c:v libx264 "
            "-profile:v baseline -g 30 -x264-params aud=1 -f h264 " +
            file.string())) {
      return {};
    }
    std::vector<Bytes> units;
    Bytes stream = read_file(file);
    for (auto nal : split_annex_b(stream)) {
      if ((nal[0] & 0x1F) == 9 || units.empty()) units.emplace_back();
      units.back().insert(units.back().end(), {0, 0, 0, 1});
      units.back().insert(units.back().end(), nal.begin(), nal.end());
    }
    return units;
  }
  // 2 s of 20 ms Opus frames.
  std::vector<Bytes> opus() {
    std::filesystem::path file = dir_ / "audio.ogg";
    if (!run_quietly("ffmpeg -v error -f lavfi -i sine=frequency=440:duration=2 -ar 48000 -ac 2 "
                     "-c:a libopus -frame_duration 20 -f ogg " +
                     file.string())) {
      return {};
    }
    auto packets = ogg_packets(read_file(file));
    if (packets.size() > 2) packets.erase(packets.begin(), packets.begin() + 2);  // headers
    return packets;
  }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

}  // namespace vornalith::rtc::interop
