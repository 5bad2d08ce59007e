#include "bridge/clipboard/clipboard.hpp"

#include <gtest/gtest.h>

#include <png.h>

#include "bridge/clipboard/watcher.hpp"

namespace vornalith::bridge::clipboard {
namespace {

using Text = vornalith::clipboard::Text;
using Png = vornalith::clipboard::Png;

TEST(ImageHash, SipHash13WithZeroKeysOverLengthAndBytes) {
  auto bytes = [](int n) {
    Bytes b;
    for (int i = 0; i < n; ++i)
      b.push_back(static_cast<std::uint8_t>(i));
    return b;
  };
  // Reference values of SipHash-1-3 (zero keys) over the 8-byte length and the bytes.
  struct Case {
    Bytes rgba;
    std::uint64_t want;
  };
  const Case cases[] = {
      {{}, 0xbd60acb658c79e45},
      {{1, 2, 3, 4}, 0x7229c8d86d1c632f},
      {bytes(256), 0xf5e9ac4e64176c6d},
      {bytes(7), 0x8f6305ba3e50b0eb},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(image_hash(Image{1, 1, c.rgba}), c.want) << c.rgba.size() << " bytes";
  }
}

TEST(Base64, RoundTripsAndRefusesWhatIsNotStandardPadded) {
  for (std::string_view text : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    Bytes b(text.begin(), text.end());
    auto encoded = base64_encode(b);
    EXPECT_EQ(base64_decode(encoded), b) << encoded;
  }
  EXPECT_EQ(base64_encode(Bytes{'f', 'o'}), "Zm8=");
  for (std::string_view bad : {"Zm8", "Zm8=Zm8=", "Zm-8", "Z===", "Zm9v\n"}) {
    EXPECT_EQ(base64_decode(bad), std::nullopt) << bad;
  }
}

// A PNG of the given colour type and depth, every sample 0x80 (or 0x8080).
Bytes make_png(std::uint32_t width, std::uint32_t height, int color_type, int depth) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = width;
  png.height = height;
  int channels = 4;
  switch (color_type) {
    case PNG_COLOR_TYPE_GRAY:
      png.format = PNG_FORMAT_GRAY;
      channels = 1;
      break;
    case PNG_COLOR_TYPE_RGB:
      png.format = PNG_FORMAT_RGB;
      channels = 3;
      break;
    default:
      png.format = PNG_FORMAT_RGBA;
  }
  if (depth == 16) png.format |= PNG_FORMAT_FLAG_LINEAR;
  const std::size_t samples = std::size_t{width} * height * channels;
  std::vector<std::uint16_t> wide(samples, 0x8080);
  Bytes narrow(samples, 0x80);
  const void* data = depth == 16 ? static_cast<const void*>(wide.data()) : narrow.data();
  png_alloc_size_t size = 0;
  EXPECT_TRUE(png_image_write_get_memory_size(png, size, 0, data, 0, nullptr));
  Bytes out(size);
  EXPECT_TRUE(png_image_write_to_memory(&png, out.data(), &size, 0, data, 0, nullptr));
  out.resize(size);
  return out;
}

TEST(DecodePng, AcceptsColourImagesAsEightBitRgbaAndRefusesTheRest) {
  struct Case {
    const char* name;
    Bytes png;
    bool ok;
    std::uint8_t alpha = 0xff;
  };
  const Case cases[] = {
      {"rgba", make_png(3, 2, PNG_COLOR_TYPE_RGBA, 8), true, 0x80},
      {"rgb gets alpha", make_png(3, 2, PNG_COLOR_TYPE_RGB, 8), true},
      {"16-bit rgb reduced", make_png(3, 2, PNG_COLOR_TYPE_RGB, 16), true},
      {"grey", make_png(3, 2, PNG_COLOR_TYPE_GRAY, 8), false},
      {"2000 x 1000", make_png(2000, 1000, PNG_COLOR_TYPE_RGB, 8), true},
      {"2001 x 1000", make_png(2001, 1000, PNG_COLOR_TYPE_RGB, 8), false},
      {"not a png", Bytes{1, 2, 3}, false},
  };
  for (const auto& c : cases) {
    auto image = decode_png_base64(base64_encode(c.png));
    ASSERT_EQ(image.ok(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(image.error().message(), "invalid RGBA PNG") << c.name;
      continue;
    }
    EXPECT_EQ(image.value().rgba.size(),
              std::size_t{image.value().width} * image.value().height * 4)
        << c.name;
    EXPECT_EQ(image.value().rgba[3], c.alpha) << c.name;
  }
  EXPECT_FALSE(decode_png_base64("not base64!").ok());
}

TEST(EncodePng, RoundTripsPixels) {
  Image image{2, 1, {1, 2, 3, 4, 250, 251, 252, 253}};
  auto back = decode_png(encode_png(image));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value(), image);
}

// A clipboard in memory.
class FakeHandle final : public Handle {
 public:
  std::optional<std::string> text_;
  std::optional<Image> image_;
  int image_reads = 0;

  vornalith::Result<std::optional<std::string>> text() override { return text_; }
  vornalith::Result<std::optional<Image>> image() override {
    ++image_reads;
    return image_;
  }
  std::optional<Error> set_text(const std::string& t) override {
    text_ = t;
    image_.reset();
    return std::nullopt;
  }
  std::optional<Error> set_image(const Image& i) override {
    image_ = i;
    text_.reset();
    return std::nullopt;
  }
};

TEST(Read, TextImagesAndTheirCost) {
  FakeHandle h;
  std::optional<std::uint64_t> hash;
  EXPECT_EQ(read(h, hash).content, std::nullopt);
  EXPECT_FALSE(read(h, hash).costly);

  h.text_ = std::string(kContentLimit, 'a');
  auto at_limit = read(h, hash);
  EXPECT_EQ(at_limit.content, Clipboard(Text{*h.text_}));
  EXPECT_FALSE(at_limit.costly);
  h.text_->push_back('a');
  EXPECT_TRUE(read(h, hash).costly);

  h.text_.reset();
  h.image_ = Image{2, 1, Bytes(8, 7)};
  auto first = read(h, hash);
  ASSERT_TRUE(first.content);
  EXPECT_TRUE(first.costly);
  auto png = decode_png_base64(std::get<Png>(*first.content).png);
  ASSERT_TRUE(png.ok());
  EXPECT_EQ(png.value(), *h.image_);
  // The same image again: unchanged, and still costly.
  auto again = read(h, hash);
  EXPECT_EQ(again.content, std::nullopt);
  EXPECT_TRUE(again.costly);
  // A fresh hash always gets the image.
  std::optional<std::uint64_t> fresh;
  EXPECT_TRUE(read(h, fresh).content);

  h.image_ = Image{2001, 1000, {}};
  auto huge = read(h, hash);
  EXPECT_EQ(huge.content, std::nullopt);
  EXPECT_TRUE(huge.costly);
}

struct WatcherFixture {
  std::pair<EventSender, EventReceiver> queue = event_queue();
  Watcher watcher{queue.first};
  FakeHandle handle;
  std::optional<std::chrono::steady_clock::time_point> backoff;

  std::vector<Clipboard> reported() {
    std::vector<Clipboard> out;
    while (auto item = queue.second.try_recv()) {
      out.push_back(std::get<event::Clipboard>(item->event).content);
    }
    return out;
  }
};

TEST(Watcher, ReportsEachChangeOnceAndOnlyWhileEnabled) {
  WatcherFixture f;
  f.handle.text_ = "one";
  EXPECT_TRUE(poll_once(f.watcher, f.handle, f.backoff));
  EXPECT_TRUE(f.reported().empty()) << "disabled";

  f.watcher.enabled = true;
  EXPECT_TRUE(poll_once(f.watcher, f.handle, f.backoff));
  EXPECT_TRUE(poll_once(f.watcher, f.handle, f.backoff));
  EXPECT_EQ(f.reported(), std::vector<Clipboard>{Text{"one"}});

  // Emptied, then over the limit: nothing, and the last content stays.
  f.handle.text_.reset();
  EXPECT_TRUE(poll_once(f.watcher, f.handle, f.backoff));
  f.handle.text_ = std::string(kContentLimit + 1, 'x');
  f.backoff.reset();
  EXPECT_TRUE(poll_once(f.watcher, f.handle, f.backoff));
  EXPECT_TRUE(f.reported().empty());
  EXPECT_EQ(f.watcher.last, Clipboard(Text{"one"}));
  // The oversized read set a back-off: the next poll reads nothing at all.
  ASSERT_TRUE(f.backoff);
  f.handle.text_ = "two";
  EXPECT_TRUE(poll_once(f.watcher, f.handle, f.backoff));
  EXPECT_TRUE(f.reported().empty());
  f.backoff.reset();
  EXPECT_TRUE(poll_once(f.watcher, f.handle, f.backoff));
  EXPECT_EQ(f.reported(), std::vector<Clipboard>{Text{"two"}});
}

TEST(Watcher, ImagesWaitOutTheBackoffAndUnchangedImagesAreNotReported) {
  WatcherFixture f;
  f.watcher.enabled = true;
  f.handle.image_ = Image{1, 1, {9, 9, 9, 255}};
  EXPECT_TRUE(poll_once(f.watcher, f.handle, f.backoff));
  EXPECT_EQ(f.reported().size(), 1u);
  ASSERT_TRUE(f.backoff);
  EXPECT_TRUE(poll_once(f.watcher, f.handle, f.backoff));
  EXPECT_EQ(f.handle.image_reads, 1) << "read again within the back-off";
  f.backoff = std::chrono::steady_clock::now();
  EXPECT_TRUE(poll_once(f.watcher, f.handle, f.backoff));
  EXPECT_EQ(f.handle.image_reads, 2);
  EXPECT_TRUE(f.reported().empty()) << "same image";
}

TEST(Watcher, ClosedEventQueueEndsIt) {
  WatcherFixture f;
  f.watcher.enabled = true;
  f.handle.text_ = "x";
  f.queue.second.close();
  EXPECT_FALSE(poll_once(f.watcher, f.handle, f.backoff));
}

}  // namespace
}  // namespace vornalith::bridge::clipboard
