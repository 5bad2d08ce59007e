// Thumbnails: PNG screenshots of every kind the decoder meets turned into small baseline JPEGs,
// the limits that refuse one, and preview jobs against the real bridge on its test source.
#include <gtest/gtest.h>

#include <png.h>
#include <signal.h>
#include <turbojpeg.h>

#include <chrono>
#include <cstdlib>
#include <optional>

#include "client/preview/keys.hpp"
#include "client/preview/thumbnail.hpp"
#include "rt/runtime.hpp"

namespace vornalith::client::preview {
namespace {

using namespace std::chrono_literals;

struct Rgb {
  std::uint8_t r, g, b;
};
constexpr Rgb kColour{200, 40, 90};

// A PNG of one colour in libpng's simplified `format` (grey formats take the red value).
Bytes png_of(std::uint32_t width, std::uint32_t height, png_uint_32 format) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = format;
  const bool linear = format & PNG_FORMAT_FLAG_LINEAR;
  const bool map = format & PNG_FORMAT_FLAG_COLORMAP;
  const std::size_t channels = PNG_IMAGE_SAMPLE_CHANNELS(format);
  // Every pixel of a palette image is entry 0.
  if (map) image.colormap_entries = 1;
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
  std::vector<std::uint8_t> colormap(PNG_IMAGE_COLORMAP_SIZE(image));
  const std::uint8_t values[4] = {kColour.r, kColour.g, kColour.b, 255};
  if (map) {
    for (std::size_t c = 0; c < channels; ++c)
      colormap[c] = values[c];
  } else if (linear) {
    auto* samples = reinterpret_cast<std::uint16_t*>(pixels.data());
    for (std::size_t i = 0; i < pixels.size() / 2; ++i)
      samples[i] = static_cast<std::uint16_t>(values[i % channels] * 257);
  } else {
    for (std::size_t i = 0; i < pixels.size(); ++i)
      pixels[i] = channels < 3 ? values[i % channels == 0 ? 0 : 3] : values[i % channels];
  }
  png_alloc_size_t size = 0;
  const void* map_data = map ? colormap.data() : nullptr;
  if (!png_image_write_get_memory_size(image, size, 0, pixels.data(), 0, map_data)) return {};
  Bytes out(size);
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, map_data)) {
    return {};
  }
  out.resize(size);
  return out;
}

struct Jpeg {
  int width = 0;
  int height = 0;
  int subsampling = -1;
  Rgb centre{};
  bool baseline = false;
  bool jfif = false;
};

std::optional<Jpeg> read_jpeg(const Bytes& bytes) {
  tjhandle handle = tjInitDecompress();
  Jpeg jpeg;
  int colourspace = 0;
  bool ok = tjDecompressHeader3(handle, bytes.data(), bytes.size(), &jpeg.width, &jpeg.height,
                                &jpeg.subsampling, &colourspace) == 0;
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(jpeg.width) * jpeg.height * 3);
  ok = ok && tjDecompress2(handle, bytes.data(), bytes.size(), rgb.data(), jpeg.width, 0,
                           jpeg.height, TJPF_RGB, 0) == 0;
  tjDestroy(handle);
  if (!ok) return std::nullopt;
  const std::size_t at =
      (static_cast<std::size_t>(jpeg.height / 2) * jpeg.width + jpeg.width / 2) * 3;
  jpeg.centre = Rgb{rgb[at], rgb[at + 1], rgb[at + 2]};
  // The first frame header tells the coding: SOF0 is baseline, SOF2 progressive.
  for (std::size_t i = 2; i + 1 < bytes.size(); ++i) {
    if (bytes[i] != 0xff || bytes[i + 1] < 0xc0 || bytes[i + 1] > 0xcf || bytes[i + 1] == 0xc4 ||
        bytes[i + 1] == 0xc8 || bytes[i + 1] == 0xcc) {
      continue;
    }
    jpeg.baseline = bytes[i + 1] == 0xc0;
    break;
  }
  jpeg.jfif = bytes.size() > 11 && std::string(bytes.begin() + 6, bytes.begin() + 10) == "JFIF";
  return jpeg;
}

bool near(std::uint8_t a, std::uint8_t b) {
  return std::abs(int{a} - int{b}) <= 8;
}

TEST(PreviewJpeg, EncodesEveryColourPngOfTheDecoder) {
  struct Case {
    const char* name;
    std::uint32_t width, height;
    png_uint_32 format;
  };
  const Case cases[] = {
      {"RGB at the preview size", 480, 270, PNG_FORMAT_RGB},
      {"RGBA, exactly at the limit", 1024, 1024, PNG_FORMAT_RGBA},
      {"palette", 64, 48, PNG_FORMAT_RGB_COLORMAP},
      {"palette with transparency", 64, 48, PNG_FORMAT_RGBA_COLORMAP},
      {"16-bit RGB", 33, 17, PNG_FORMAT_RGB | PNG_FORMAT_FLAG_LINEAR},
      {"odd sizes", 1, 1, PNG_FORMAT_RGB},
  };
  for (const Case& c : cases) {
    const Bytes png = png_of(c.width, c.height, c.format);
    ASSERT_FALSE(png.empty()) << c.name;
    auto made = jpeg(png);
    ASSERT_TRUE(made.ok()) << c.name << ": " << made.error().joined();
    auto read = read_jpeg(made.value());
    ASSERT_TRUE(read) << c.name;
    EXPECT_EQ(read->width, static_cast<int>(c.width)) << c.name;
    EXPECT_EQ(read->height, static_cast<int>(c.height)) << c.name;
    EXPECT_TRUE(read->baseline) << c.name;
    EXPECT_TRUE(read->jfif) << c.name;
    if (c.width > 1) {
      EXPECT_EQ(read->subsampling, TJSAMP_420) << c.name;
    }
    // Channels keep their order; 16-bit samples are reduced, not taken as linear light.
    EXPECT_TRUE(near(read->centre.r, kColour.r) && near(read->centre.g, kColour.g) &&
                near(read->centre.b, kColour.b))
        << c.name << ": " << int{read->centre.r} << "," << int{read->centre.g} << ","
        << int{read->centre.b};
  }
}

TEST(PreviewJpeg, RefusesWhatItCannotMakeAThumbnailOf) {
  Bytes truncated = png_of(64, 64, PNG_FORMAT_RGB);
  truncated.resize(truncated.size() / 2);
  struct Case {
    const char* name;
    Bytes png;
    std::string error;
  };
  const Case cases[] = {
      {"over the decoded limit", png_of(1024, 1025, PNG_FORMAT_RGBA), "preview too large"},
      {"grey", png_of(32, 32, PNG_FORMAT_GRAY), "unexpected preview color format"},
      {"grey with alpha", png_of(32, 32, PNG_FORMAT_GA), "unexpected preview color format"},
      {"wider than a JPEG", png_of(65536, 1, PNG_FORMAT_RGB),
       "out of range integral type conversion attempted"},
      {"not a PNG", Bytes{'G', 'I', 'F', '8', '9', 'a', 0, 0, 0, 0}, "Not a PNG file"},
      {"truncated", truncated, "unexpected end of file"},
  };
  for (const Case& c : cases) {
    auto made = jpeg(c.png);
    ASSERT_FALSE(made.ok()) << c.name;
    EXPECT_EQ(made.error().joined(), c.error) << c.name;
  }
}

TEST(PreviewSize, KeepsTheScreensShapeWithin480) {
  struct Case {
    std::uint32_t width, height;
    Size size;
  };
  const Case cases[] = {
      {1920, 1080, {480, 270}},
      {1080, 1920, {270, 480}},
      {0, 0, {1, 1}},
      {100, 100, {480, 480}},
      {3000, 1, {480, 1}},
      {1366, 768, {480, 270}},
      // 480 × 5 / 2 = 1.5 rounds away from zero.
      {960, 3, {480, 2}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(size_for(c.width, c.height), c.size) << c.width << "x" << c.height;
  }
}

// Runs one operation to its end; the results have no empty state, which block_on needs.
template <class T>
T block(rt::Runtime& runtime, boost::asio::awaitable<T> op) {
  auto wrapped = runtime.block_on(
      [](boost::asio::awaitable<T> op) -> boost::asio::awaitable<std::optional<T>> {
        co_return co_await std::move(op);
      }(std::move(op)));
  return std::move(*wrapped);
}

class PreviewJob : public ::testing::Test {
 protected:
  void SetUp() override {
    bridge::BridgeOptions options;
    options.test_source = true;
    options.program = VORNALITH_BRIDGE_EXE;
    auto started = block(runtime_, bridge::Bridge::start(options));
    ASSERT_TRUE(started.ok()) << started.error().joined();
    bridge_.emplace(std::move(started).value());
  }
  void TearDown() override {
    if (bridge_) bridge_->stop();
  }

  rt::Runtime runtime_{2};
  std::optional<bridge::Bridge> bridge_;
};

TEST_F(PreviewJob, MakesAThumbnailOfTheScreenAtTheAskedSize) {
  const bridge::Screen screen = bridge_->state().screen;
  const Size size = size_for(screen.width, screen.height);
  auto made = block(runtime_, job(*bridge_, size.width, size.height));
  ASSERT_TRUE(made.ok()) << made.error().joined();
  auto read = read_jpeg(made.value());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->width, static_cast<int>(size.width));
  EXPECT_EQ(read->height, static_cast<int>(size.height));
}

TEST_F(PreviewJob, GivesUpOnABridgeThatDoesNotAnswer) {
  auto pid = bridge_->child_pid();
  ASSERT_TRUE(pid);
  ASSERT_EQ(::kill(*pid, SIGSTOP), 0);
  const auto began = std::chrono::steady_clock::now();
  auto made = block(runtime_, job(*bridge_, 480, 270));
  const auto took = std::chrono::steady_clock::now() - began;
  ::kill(*pid, SIGCONT);
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().joined(), "deadline has elapsed");
  EXPECT_GE(took, kScreenshotLimit);
}

}  // namespace
}  // namespace vornalith::client::preview
