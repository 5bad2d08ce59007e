#include "client/preview/thumbnail.hpp"

#include <png.h>
#include <turbojpeg.h>

#include <csetjmp>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "rt/select.hpp"

namespace vornalith::client::preview {

namespace asio = boost::asio;

namespace {

// The text of an integer that does not fit the JPEG's 16-bit sides.
constexpr std::string_view kConversion = "out of range integral type conversion attempted";

// What the decoder hands back. It lives in the caller's frame, outside the one that libpng's
// errors jump out of.
struct Decoded {
  std::span<const std::uint8_t> input;
  std::size_t offset = 0;
  char error[256] = {};
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int color = 0;
  std::size_t row_bytes = 0;
  std::optional<std::string_view> refused;
  Bytes pixels;
  std::vector<png_bytep> rows;
};

void on_error(png_structp png, png_const_charp message) {
  auto* decoded = static_cast<Decoded*>(png_get_error_ptr(png));
  std::strncpy(decoded->error, message, sizeof decoded->error - 1);
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

void read_input(png_structp png, png_bytep data, png_size_t size) {
  auto* decoded = static_cast<Decoded*>(png_get_io_ptr(png));
  if (decoded->input.size() - decoded->offset < size) png_error(png, "unexpected end of file");
  std::memcpy(data, decoded->input.data() + decoded->offset, size);
  decoded->offset += size;
}

// Fills `d` from its input; false after a decoding error (its text in `d.error`) or a refusal.
// Only plain data lives in this frame, as libpng leaves it by longjmp.
bool decode(png_structp png, png_infop info, Decoded& d) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_chunk_malloc_max(png, kPngMemoryLimit);
  png_set_read_fn(png, &d, read_input);
  png_read_info(png, info);
  // 8 bits per channel: palettes, low bit depths and transparency expanded, 16 bits reduced.
  png_set_expand(png);
  png_set_strip_16(png);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  d.width = png_get_image_width(png, info);
  d.height = png_get_image_height(png, info);
  d.color = png_get_color_type(png, info);
  d.row_bytes = png_get_rowbytes(png, info);
  std::uint64_t frame = 0;
  if (__builtin_mul_overflow(std::uint64_t{d.row_bytes}, std::uint64_t{d.height}, &frame) ||
      frame > kMaxDecodedBytes) {
    d.refused = kTooLarge;
    return false;
  }
  if (d.color != PNG_COLOR_TYPE_RGB && d.color != PNG_COLOR_TYPE_RGB_ALPHA) {
    d.refused = kColorFormat;
    return false;
  }
  d.pixels.resize(frame);
  d.rows.resize(d.height);
  for (std::uint32_t y = 0; y < d.height; ++y)
    d.rows[y] = d.pixels.data() + y * d.row_bytes;
  png_read_image(png, d.rows.data());
  return true;
}

struct FreeCompressor {
  void operator()(void* handle) const { tjDestroy(handle); }
};

}  // namespace

Result<Bytes> jpeg(std::span<const std::uint8_t> png) {
  Decoded d;
  d.input = png;
  png_structp reader = png_create_read_struct(PNG_LIBPNG_VER_STRING, &d, on_error, on_warning);
  if (!reader) return Error("out of memory");
  png_infop info = png_create_info_struct(reader);
  if (!info) {
    png_destroy_read_struct(&reader, nullptr, nullptr);
    return Error("out of memory");
  }
  const bool decoded = decode(reader, info, d);
  png_destroy_read_struct(&reader, &info, nullptr);
  if (d.refused) return Error(std::string(*d.refused));
  if (!decoded) return Error(d.error);

  if (d.width > 65535 || d.height > 65535) return Error(std::string(kConversion));
  std::unique_ptr<void, FreeCompressor> compressor(tjInitCompress());
  if (!compressor) return Error(tjGetErrorStr2(nullptr));
  unsigned char* out = nullptr;
  unsigned long size = 0;
  const int format = d.color == PNG_COLOR_TYPE_RGB ? TJPF_RGB : TJPF_RGBA;
  // Baseline Huffman coding with the standard tables scaled to the quality; TurboJPEG writes
  // the JFIF marker and no restart markers.
  if (tjCompress2(compressor.get(), d.pixels.data(), static_cast<int>(d.width),
                  static_cast<int>(d.row_bytes), static_cast<int>(d.height), format, &out, &size,
                  TJSAMP_420, kJpegQuality, 0) != 0) {
    Error failed(tjGetErrorStr2(compressor.get()));
    tjFree(out);
    return failed;
  }
  Bytes image(out, out + size);
  tjFree(out);
  return image;
}

asio::awaitable<Result<Bytes>> job(bridge::Bridge bridge, std::uint32_t width,
                                   std::uint32_t height) {
  // Named before the co_await: GCC 12 destroys braced temporaries of a co_await expression twice.
  std::optional<bridge::request::Size> size = bridge::request::Size{width, height};
  std::optional<bridge::Region> whole;
  std::optional<Result<bridge::Screenshot>> shot;
  try {
    shot.emplace(
        co_await rt::with_timeout(bridge.screenshot(size, whole, false), kScreenshotLimit));
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::timed_out) throw;
    co_return Error("deadline has elapsed");
  }
  if (!shot->ok()) co_return shot->error();
  co_return jpeg(shot->value().image);
}

}  // namespace vornalith::client::preview
