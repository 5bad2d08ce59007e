// Test helpers for the media area: synthetic pictures, the Debian OpenH264 library provided the
// way a downloaded one is, and an independent decoder's view of what was encoded.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/media/av.hpp"
#include "bridge/media/openh264_library.hpp"

namespace vornalith::bridge::testing {

inline constexpr const char* kDebianOpenH264 = "/usr/lib/x86_64-linux-gnu/libopenh264.so.7";

// An NV12 picture whose luma moves with `t` (a gradient and a bright square that slides), so that
// encoders have something to predict.
inline av::Frame picture(int width, int height, int t, AVPixelFormat format = AV_PIX_FMT_NV12) {
  av::Frame f = av::make_frame();
  f->format = format;
  f->width = width;
  f->height = height;
  EXPECT_GE(av_frame_get_buffer(f.get(), 32), 0);
  for (int y = 0; y < height; ++y) {
    std::uint8_t* row = f->data[0] + static_cast<std::ptrdiff_t>(y) * f->linesize[0];
    for (int x = 0; x < width; ++x) {
      const bool square = x >= (t * 8) % width && x < (t * 8) % width + width / 8 &&
                          y >= height / 3 && y < height / 3 + height / 4;
      row[x] = square ? 235 : static_cast<std::uint8_t>(16 + 160 * (x + y) / (width + height));
    }
  }
  const int planes = format == AV_PIX_FMT_NV12 ? 1 : 2;
  for (int p = 1; p <= planes; ++p) {
    for (int y = 0; y < height / 2; ++y) {
      std::uint8_t* row = f->data[p] + static_cast<std::ptrdiff_t>(y) * f->linesize[p];
      const int bytes = format == AV_PIX_FMT_NV12 ? width : width / 2;
      for (int x = 0; x < bytes; ++x)
        row[x] = static_cast<std::uint8_t>(96 + (x + y) % 64);
    }
  }
  return f;
}

inline std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::filesystem::path temp_dir(const std::string& name) {
  auto dir = std::filesystem::path(::testing::TempDir()) / (name + "_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  return dir;
}

// Makes Debian's OpenH264 this process's library, through the same checks and loader as a
// downloaded one: copied into a private cache folder under the release's file name, with its own
// digest as the release's. Once per process.
inline const openh264::Library* debian_openh264() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto cache = temp_dir("openh264_cache");
    setenv("XDG_CACHE_HOME", cache.c_str(), 1);
    openh264::Release r;
    r.base_url = "https://127.0.0.1:9";
    r.file_name = "libopenh264-test.so";
    r.library_sha256 = openh264::sha256(read_all(kDebianOpenH264));
    r.download_sha256 = r.library_sha256;
    openh264::use_release(r);
    std::filesystem::create_directories(cache / "vornalith");
    std::filesystem::copy_file(kDebianOpenH264, cache / "vornalith" / r.file_name,
                               std::filesystem::copy_options::overwrite_existing);
    openh264::prepare(true, false);
  });
  return openh264::library();
}

// Output and exit status of a shell command.
struct Ran {
  std::string out;
  int status = -1;
};
inline Ran shell(const std::string& command) {
  Ran r;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, p))
    r.out.append(buf, n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// What ffprobe decodes from a file: one entry per frame, and what it said on standard error.
struct Decoded {
  int frames = 0;
  int keyframes = 0;
  std::vector<int> keyframe_at;
  int width = 0;
  int height = 0;
  std::string errors;
};

inline Decoded probe(const std::filesystem::path& file, const std::string& format) {
  const auto err = file.string() + ".err";
  Ran r =
      shell("ffprobe -v error -f " + format + " -i " + file.string() +
            " -select_streams v:0 -show_entries frame=key_frame,width,height -of csv=p=0 2>" + err);
  Decoded d;
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    int key = 0, w = 0, h = 0;
    if (std::sscanf(line.c_str(), "%d,%d,%d", &key, &w, &h) != 3) continue;
    if (key) {
      ++d.keyframes;
      d.keyframe_at.push_back(d.frames);
    }
    ++d.frames;
    d.width = w;
    d.height = h;
  }
  d.errors = read_all(err);
  if (r.status != 0) d.errors += "ffprobe exited with " + std::to_string(r.status);
  return d;
}

// A minimal IVF file of AV1 temporal units, as ffprobe reads them.
class IvfWriter {
 public:
  IvfWriter(const std::filesystem::path& p, int width, int height) : out_(p, std::ios::binary) {
    std::string h = "DKIF";
    put16(h, 0);
    put16(h, 32);
    h += "AV01";
    put16(h, static_cast<std::uint16_t>(width));
    put16(h, static_cast<std::uint16_t>(height));
    put32(h, 90000);
    put32(h, 1);
    put32(h, 0);
    put32(h, 0);
    out_ << h;
  }
  void frame(const std::vector<std::uint8_t>& bytes, std::int64_t pts) {
    std::string h;
    put32(h, static_cast<std::uint32_t>(bytes.size()));
    put32(h, static_cast<std::uint32_t>(pts));
    put32(h, static_cast<std::uint32_t>(static_cast<std::uint64_t>(pts) >> 32));
    out_ << h;
    out_.write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  }

 private:
  static void put16(std::string& s, std::uint16_t v) {
    s += static_cast<char>(v & 0xff);
    s += static_cast<char>(v >> 8);
  }
  static void put32(std::string& s, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
      s += static_cast<char>((v >> (8 * i)) & 0xff);
  }
  std::ofstream out_;
};

}  // namespace vornalith::bridge::testing
