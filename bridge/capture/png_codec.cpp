#include "bridge/capture/png_codec.hpp"

#include <png.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace vornalith::capture {

namespace {

// libpng reports errors through longjmp; these callbacks keep the text for the Error and never
// leave a C++ object with a destructor between setjmp and longjmp.
struct PngErrorText {
  char text[256] = {};
};

void png_codec_error(png_structp png, png_const_charp message) {
  auto* e = static_cast<PngErrorText*>(png_get_error_ptr(png));
  if (e) std::snprintf(e->text, sizeof e->text, "%s", message ? message : "png error");
  png_longjmp(png, 1);
}

void png_codec_warning(png_structp, png_const_charp) {}

struct PngSink {
  std::vector<std::uint8_t>* out;
};

void png_codec_write(png_structp png, png_bytep data, png_size_t length) {
  auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
  sink->out->insert(sink->out->end(), data, data + length);
}

void png_codec_flush(png_structp) {}

struct PngSource {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at;
};

void png_codec_read(png_structp png, png_bytep data, png_size_t length) {
  auto* src = static_cast<PngSource*>(png_get_io_ptr(png));
  if (src->size - src->at < length) png_error(png, "unexpected end of the PNG data");
  std::memcpy(data, src->data + src->at, length);
  src->at += length;
}

// Returns false after an error (the text in `err`).
bool png_codec_encode(const std::uint8_t* rgb, std::uint32_t width, std::uint32_t height,
                      std::size_t stride, int level, int filters, std::vector<std::uint8_t>* out,
                      PngErrorText* err) {
  png_structp png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, err, png_codec_error, png_codec_warning);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  PngSink sink{out};
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, &sink, png_codec_write, png_codec_flush);
  png_set_compression_level(png, level);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, filters);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (std::uint32_t y = 0; y < height; ++y) {
    png_write_row(png, const_cast<png_bytep>(rgb + y * stride));
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

struct PngHeader {
  png_uint_32 width;
  png_uint_32 height;
  int channels;
  int color_type;
};

// Decodes into `out` (sized here); only the header when `out` is null.
bool png_codec_decode(PngSource* src, PngHeader* header, std::vector<std::uint8_t>* out,
                      PngErrorText* err) {
  png_structp png =
      png_create_read_struct(PNG_LIBPNG_VER_STRING, err, png_codec_error, png_codec_warning);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_read_fn(png, src, png_codec_read);
  png_read_info(png, info);
  header->width = png_get_image_width(png, info);
  header->height = png_get_image_height(png, info);
  int color = png_get_color_type(png, info);
  if (out) {
    png_set_strip_16(png);
    png_set_packing(png);
    if (color == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if (color == PNG_COLOR_TYPE_GRAY) png_set_expand_gray_1_2_4_to_8(png);
    if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
    int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    header->channels = png_get_channels(png, info);
    header->color_type = png_get_color_type(png, info);
    std::size_t rowbytes = png_get_rowbytes(png, info);
    out->resize(rowbytes * header->height);
    // An interlaced image fills each row in several passes over the same buffers.
    for (int pass = 0; pass < passes; ++pass) {
      for (png_uint_32 y = 0; y < header->height; ++y) {
        png_read_row(png, out->data() + y * rowbytes, nullptr);
      }
    }
    png_read_end(png, nullptr);
  } else {
    header->channels = png_get_channels(png, info);
    header->color_type = color;
  }
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

Error png_codec_failure(const char* what, const PngErrorText& err) {
  return Error(std::string(what) + ": " + (err.text[0] ? err.text : "out of memory"));
}

}  // namespace

Result<std::vector<std::uint8_t>> encode_png(const std::uint8_t* rgb, std::uint32_t width,
                                             std::uint32_t height, std::size_t stride) {
  return encode_png_with(rgb, width, height, stride, kPngLevel, kPngFilters);
}

Result<std::vector<std::uint8_t>> encode_png_with(const std::uint8_t* rgb, std::uint32_t width,
                                                  std::uint32_t height, std::size_t stride,
                                                  int level, int filters) {
  static_assert(kPngFilters == PNG_FILTER_NONE);
  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(width) * height / 2 + 1024);
  PngErrorText err;
  if (!png_codec_encode(rgb, width, height, stride, level, filters, &out, &err)) {
    return png_codec_failure("encode the PNG", err);
  }
  return out;
}

Result<PngImage> decode_png(std::span<const std::uint8_t> bytes) {
  PngSource src{bytes.data(), bytes.size(), 0};
  PngHeader header{};
  PngImage image;
  PngErrorText err;
  if (!png_codec_decode(&src, &header, &image.pixels, &err)) {
    return png_codec_failure("decode the PNG", err);
  }
  image.width = header.width;
  image.height = header.height;
  image.channels = static_cast<unsigned>(header.channels);
  image.colour = (header.color_type & PNG_COLOR_MASK_COLOR) != 0;
  return image;
}

Result<PngImage> read_png_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return base::os_error(errno).context("open " + path.string());
  }
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  return decode_png(bytes);
}

Result<PngSize> png_size(std::span<const std::uint8_t> bytes) {
  PngSource src{bytes.data(), bytes.size(), 0};
  PngHeader header{};
  PngErrorText err;
  if (!png_codec_decode(&src, &header, nullptr, &err)) {
    return png_codec_failure("decode the PNG", err);
  }
  return PngSize{header.width, header.height};
}

}  // namespace vornalith::capture
