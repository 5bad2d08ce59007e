#include "bridge/clipboard/clipboard.hpp"

#include <array>
#include <cstdlib>
#include <cstring>

#include <png.h>

#include "bridge/clipboard/wayland_clipboard.hpp"
#include "bridge/clipboard/x11_clipboard.hpp"

namespace vornalith::bridge::clipboard {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::uint64_t rotl(std::uint64_t x, int b) {
  return (x << b) | (x >> (64 - b));
}

struct SipState {
  // The initial state of SipHash with both keys zero.
  std::uint64_t v0 = 0x736f6d6570736575ULL;
  std::uint64_t v1 = 0x646f72616e646f6dULL;
  std::uint64_t v2 = 0x6c7967656e657261ULL;
  std::uint64_t v3 = 0x7465646279746573ULL;

  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
  // SipHash-1-3: one compression round per word, three finalisation rounds.
  void word(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

// Feeds bytes to the hash eight at a time, as one continuous message.
class SipHasher {
 public:
  void write(const std::uint8_t* data, std::size_t n) {
    total_ += n;
    while (n > 0) {
      tail_[filled_++] = *data++;
      --n;
      if (filled_ == 8) {
        state_.word(load());
        filled_ = 0;
      }
      // Whole words straight from the input once aligned on the buffer.
      while (filled_ == 0 && n >= 8) {
        std::uint64_t m = 0;
        for (int i = 7; i >= 0; --i)
          m = (m << 8) | data[i];
        state_.word(m);
        data += 8;
        n -= 8;
      }
    }
  }
  std::uint64_t finish() {
    std::uint64_t b = static_cast<std::uint64_t>(total_ & 0xff) << 56;
    for (std::size_t i = 0; i < filled_; ++i)
      b |= static_cast<std::uint64_t>(tail_[i]) << (8 * i);
    state_.word(b);
    state_.v2 ^= 0xff;
    for (int i = 0; i < 3; ++i)
      state_.round();
    return state_.v0 ^ state_.v1 ^ state_.v2 ^ state_.v3;
  }

 private:
  std::uint64_t load() const {
    std::uint64_t m = 0;
    for (int i = 7; i >= 0; --i)
      m = (m << 8) | tail_[i];
    return m;
  }

  SipState state_;
  std::array<std::uint8_t, 8> tail_{};
  std::size_t filled_ = 0;
  std::uint64_t total_ = 0;
};

Error invalid_png() {
  return Error(std::string(kInvalidPng));
}

}  // namespace

std::uint64_t image_hash(const Image& image) {
  SipHasher h;
  std::array<std::uint8_t, 8> count{};
  const auto n = static_cast<std::uint64_t>(image.rgba.size());
  for (int i = 0; i < 8; ++i)
    count[i] = static_cast<std::uint8_t>(n >> (8 * i));
  h.write(count.data(), count.size());
  h.write(image.rgba.data(), image.rgba.size());
  return h.finish();
}

std::optional<Bytes> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::array<int, 256> value{};
  value.fill(-1);
  for (int i = 0; i < 64; ++i)
    value[static_cast<unsigned char>(kAlphabet[i])] = i;
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int pad = 0;
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    std::uint32_t v = 0;
    for (int j = 0; j < 4; ++j) {
      int d = 0;
      if (j < 4 - pad) {
        d = value[static_cast<unsigned char>(text[i + j])];
        if (d < 0) return std::nullopt;
      }
      v = v << 6 | static_cast<std::uint32_t>(d);
    }
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(v >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

Bytes encode_png(const Image& image) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = image.width;
  png.height = image.height;
  png.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  if (!png_image_write_get_memory_size(png, size, 0, image.rgba.data(), 0, nullptr)) return {};
  Bytes out(size);
  if (!png_image_write_to_memory(&png, out.data(), &size, 0, image.rgba.data(), 0, nullptr)) {
    return {};
  }
  out.resize(size);
  return out;
}

std::optional<std::string> png_base64(const Image& image) {
  Bytes png = encode_png(image);
  if (png.empty()) return std::nullopt;
  return base64_encode(png);
}

vornalith::Result<Image> decode_png(std::span<const std::uint8_t> bytes) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&png, bytes.data(), bytes.size())) return invalid_png();
  // Grey images stay grey with alpha added: they are not RGBA, and are refused.
  const std::uint64_t pixels = std::uint64_t{png.width} * png.height;
  if ((png.format & PNG_FORMAT_FLAG_COLOR) == 0 || pixels > kPixelLimit ||
      pixels * 4 > kPngMemoryLimit) {
    png_image_free(&png);
    return invalid_png();
  }
  png.format = PNG_FORMAT_RGBA;
  Image image{png.width, png.height, Bytes(PNG_IMAGE_SIZE(png))};
  if (!png_image_finish_read(&png, nullptr, image.rgba.data(), 0, nullptr)) {
    png_image_free(&png);
    return invalid_png();
  }
  return image;
}

std::optional<Image> image_from_png(std::span<const std::uint8_t> bytes) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&png, bytes.data(), bytes.size())) return std::nullopt;
  Image image{png.width, png.height, {}};
  // An image over the limit is only measured: the caller refuses it by its size.
  if (std::uint64_t{png.width} * png.height > kPixelLimit) {
    png_image_free(&png);
    return image;
  }
  png.format = PNG_FORMAT_RGBA;
  image.rgba.resize(PNG_IMAGE_SIZE(png));
  if (!png_image_finish_read(&png, nullptr, image.rgba.data(), 0, nullptr)) {
    png_image_free(&png);
    return std::nullopt;
  }
  return image;
}

vornalith::Result<Image> decode_png_base64(std::string_view base64) {
  auto bytes = base64_decode(base64);
  if (!bytes) return invalid_png();
  return decode_png(*bytes);
}

Read read(Handle& handle, std::optional<std::uint64_t>& hash) {
  if (auto text = handle.text(); text && text.value()) {
    const bool costly = text.value()->size() > kContentLimit;
    return Read{vornalith::clipboard::Text{std::move(*text.value())}, costly};
  }
  auto got = handle.image();
  if (!got || !got.value()) return Read{};
  const Image& image = *got.value();
  if (std::uint64_t{image.width} * image.height > kPixelLimit) return Read{std::nullopt, true};
  const std::uint64_t h = image_hash(image);
  const bool seen = hash == h;
  hash = h;
  if (seen) return Read{std::nullopt, true};
  auto encoded = png_base64(image);
  if (!encoded) return Read{std::nullopt, true};
  return Read{vornalith::clipboard::Png{std::move(*encoded)}, true};
}

vornalith::Result<std::unique_ptr<Handle>> open() {
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (wayland != nullptr && *wayland != '\0') {
    auto handle = open_wayland();
    const char* display = std::getenv("DISPLAY");
    // A compositor without data-control (GNOME's) leaves Xwayland's clipboard.
    if (handle || display == nullptr || *display == '\0') return handle;
  }
  return open_x11();
}

}  // namespace vornalith::bridge::clipboard
