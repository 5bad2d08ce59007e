#include "kest/repl/frame.hpp"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <compare>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

namespace vornalith::kest::repl {

namespace {

// What the decoder hands back. It lives in the caller's frame, outside the one that libpng's
// errors jump out of.
struct Decoding {
  std::span<const std::uint8_t> input;
  std::size_t offset = 0;
  char error[256] = {};
  bool too_large = false;
  bool header_read = false;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int color = 0;
  std::size_t row_bytes = 0;
  std::vector<std::uint8_t> pixels;
  std::vector<png_bytep> rows;
};

void on_error(png_structp png, png_const_charp message) {
  auto* d = static_cast<Decoding*>(png_get_error_ptr(png));
  std::snprintf(d->error, sizeof d->error, "%s", message ? message : "PNG error");
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

void read_input(png_structp png, png_bytep data, png_size_t size) {
  auto* d = static_cast<Decoding*>(png_get_io_ptr(png));
  if (d->input.size() - d->offset < size) png_error(png, "unexpected end of the PNG data");
  std::memcpy(data, d->input.data() + d->offset, size);
  d->offset += size;
}

// Fills `d`; false after an error (its text in `d.error`) or a picture past kMaxFrameBytes. Only
// plain data lives in this frame, as libpng leaves it by longjmp.
bool run_decoder(png_structp png, png_infop info, Decoding& d) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_chunk_malloc_max(png, kPngChunkLimit);
  png_set_read_fn(png, &d, read_input);
  png_read_info(png, info);
  // 8 bits a sample: palettes and low bit depths expanded, 16 bits reduced.
  png_set_expand(png);
  png_set_strip_16(png);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  d.header_read = true;
  d.width = png_get_image_width(png, info);
  d.height = png_get_image_height(png, info);
  d.color = png_get_color_type(png, info);
  d.row_bytes = png_get_rowbytes(png, info);
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(std::uint64_t{d.row_bytes}, std::uint64_t{d.height}, &bytes) ||
      bytes > kMaxFrameBytes) {
    d.too_large = true;
    return false;
  }
  d.pixels.assign(bytes, 0);
  d.rows.resize(d.height);
  for (std::uint32_t y = 0; y < d.height; ++y)
    d.rows[y] = d.pixels.data() + std::size_t{y} * d.row_bytes;
  png_read_image(png, d.rows.data());
  return true;
}

struct Encoding {
  std::vector<std::uint8_t> out;
  char error[256] = {};
};

void on_write_error(png_structp png, png_const_charp message) {
  auto* e = static_cast<Encoding*>(png_get_error_ptr(png));
  std::snprintf(e->error, sizeof e->error, "%s", message ? message : "PNG error");
  png_longjmp(png, 1);
}

void write_output(png_structp png, png_bytep data, png_size_t size) {
  auto* e = static_cast<Encoding*>(png_get_io_ptr(png));
  e->out.insert(e->out.end(), data, data + size);
}

void flush_output(png_structp) {}

bool run_encoder(png_structp png, png_infop info, const Frame& frame, Encoding& e) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, &e, write_output, flush_output);
  png_set_IHDR(png, info, frame.width, frame.height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  const std::size_t stride = std::size_t{frame.width} * 3;
  for (std::uint32_t y = 0; y < frame.height; ++y)
    png_write_row(png, const_cast<png_bytep>(frame.pixels.data() + y * stride));
  png_write_end(png, nullptr);
  return true;
}

int luma(const std::uint8_t* p) {
  return (77 * p[0] + 150 * p[1] + 29 * p[2]) >> 8;
}

bool differ(std::uint8_t a, std::uint8_t b) {
  return std::abs(int{a} - int{b}) >= kDiffers;
}

}  // namespace

Result<Frame> Frame::decode(std::span<const std::uint8_t> png) {
  Decoding d;
  d.input = png;
  png_structp reader = png_create_read_struct(PNG_LIBPNG_VER_STRING, &d, on_error, on_warning);
  if (!reader) return Error("out of memory").context("invalid screenshot PNG");
  png_infop info = png_create_info_struct(reader);
  if (!info) {
    png_destroy_read_struct(&reader, nullptr, nullptr);
    return Error("out of memory").context("invalid screenshot PNG");
  }
  const bool decoded = run_decoder(reader, info, d);
  png_destroy_read_struct(&reader, &info, nullptr);
  if (d.too_large) return Error("screenshot is too large");
  if (!decoded) {
    return Error(d.error).context(d.header_read ? "incomplete screenshot PNG"
                                                : "invalid screenshot PNG");
  }

  Frame frame;
  frame.width = d.width;
  frame.height = d.height;
  const std::size_t count = std::size_t{d.width} * d.height;
  int channels = 0;
  switch (d.color) {
    case PNG_COLOR_TYPE_GRAY:
      channels = 1;
      break;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
      channels = 2;
      break;
    case PNG_COLOR_TYPE_RGB:
      channels = 3;
      break;
    case PNG_COLOR_TYPE_RGB_ALPHA:
      channels = 4;
      break;
    default:
      return Error("unexpected colour type").context("invalid screenshot PNG");
  }
  if (channels == 3) {
    // Rows of 8-bit RGB are exactly width × 3 bytes, one after the other.
    frame.pixels = std::move(d.pixels);
    return frame;
  }
  frame.pixels.resize(count * 3);
  std::uint8_t* out = frame.pixels.data();
  for (std::uint32_t y = 0; y < d.height; ++y) {
    const std::uint8_t* in = d.rows[y];
    for (std::uint32_t x = 0; x < d.width; ++x, in += channels, out += 3) {
      if (channels <= 2) {
        out[0] = out[1] = out[2] = in[0];
      } else {
        // The alpha is dropped, not blended.
        out[0] = in[0];
        out[1] = in[1];
        out[2] = in[2];
      }
    }
  }
  return frame;
}

Result<std::vector<std::uint8_t>> Frame::png() const {
  if (pixels.size() != std::size_t{width} * height * 3) return Error("the frame has no pixels");
  Encoding e;
  png_structp writer =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, &e, on_write_error, on_warning);
  if (!writer) return Error("out of memory");
  png_infop info = png_create_info_struct(writer);
  if (!info) {
    png_destroy_write_struct(&writer, nullptr);
    return Error("out of memory");
  }
  const bool encoded = run_encoder(writer, info, *this, e);
  png_destroy_write_struct(&writer, &info);
  if (!encoded) return Error(e.error);
  return std::move(e.out);
}

Frame Frame::shrunk(std::uint32_t first, std::uint32_t end, std::uint32_t factor) const {
  Frame out;
  end = std::min(end, height);
  if (first >= end || factor == 0) {
    out.width = factor == 0 ? 0 : width / std::max<std::uint32_t>(factor, 1);
    return out;
  }
  const std::size_t stride = std::size_t{width} * 3;
  if (factor == 1) {
    out.width = width;
    out.height = end - first;
    out.pixels.assign(pixels.begin() + first * stride, pixels.begin() + end * stride);
    return out;
  }
  out.width = width / factor;
  out.height = (end - first) / factor;
  if (out.width == 0 || out.height == 0) return out;
  out.pixels.resize(std::size_t{out.width} * out.height * 3);
  const std::uint64_t area = std::uint64_t{factor} * factor;
  std::vector<std::uint64_t> sums(std::size_t{out.width} * 3);
  for (std::uint32_t oy = 0; oy < out.height; ++oy) {
    std::fill(sums.begin(), sums.end(), 0);
    for (std::uint32_t dy = 0; dy < factor; ++dy) {
      const std::uint8_t* row = pixels.data() + std::size_t{first + oy * factor + dy} * stride;
      for (std::uint32_t ox = 0; ox < out.width; ++ox) {
        const std::uint8_t* p = row + std::size_t{ox} * factor * 3;
        for (std::uint32_t dx = 0; dx < factor; ++dx, p += 3) {
          sums[ox * 3] += p[0];
          sums[ox * 3 + 1] += p[1];
          sums[ox * 3 + 2] += p[2];
        }
      }
    }
    std::uint8_t* o = out.pixels.data() + std::size_t{oy} * out.width * 3;
    for (std::size_t i = 0; i < sums.size(); ++i)
      o[i] = static_cast<std::uint8_t>(sums[i] / area);
  }
  return out;
}

Rows Rows::of(const Frame& frame) {
  Rows rows;
  rows.per_row = frame.width / kCellPixels;
  if (rows.per_row == 0) return rows;
  const std::size_t stride = std::size_t{frame.width} * 3;
  const std::uint32_t whole = static_cast<std::uint32_t>(
      std::min<std::size_t>(frame.height, stride ? frame.pixels.size() / stride : 0));
  rows.cells.resize(rows.per_row * whole);
  rows.busy.resize(whole);
  for (std::uint32_t r = 0; r < whole; ++r) {
    const std::uint8_t* p = frame.pixels.data() + std::size_t{r} * stride;
    std::uint8_t* cells = rows.cells.data() + std::size_t{r} * rows.per_row;
    int low = 255, high = 0;
    for (std::size_t k = 0; k < rows.per_row; ++k) {
      int sum = 0;
      for (std::uint32_t i = 0; i < kCellPixels; ++i, p += 3)
        sum += luma(p);
      cells[k] = static_cast<std::uint8_t>(sum >> 3);
      low = std::min<int>(low, cells[k]);
      high = std::max<int>(high, cells[k]);
    }
    rows.busy[r] = high - low >= kDiffers;
  }
  return rows;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> Rows::changed(const Rows& previous,
                                                                     const Rows& current) {
  const std::size_t width = std::min(previous.per_row, current.per_row);
  const std::size_t count = std::min(previous.count(), current.count());
  auto differs = [&](std::size_t r) {
    const std::uint8_t* a = previous.cells.data() + r * previous.per_row;
    const std::uint8_t* b = current.cells.data() + r * current.per_row;
    for (std::size_t k = 0; k < width; ++k) {
      if (differ(a[k], b[k])) return true;
    }
    return false;
  };
  std::size_t first = 0;
  while (first < count && !differs(first))
    ++first;
  if (first == count) return std::nullopt;
  std::size_t last = count - 1;
  while (last > first && !differs(last))
    --last;
  return std::pair{static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(last + 1)};
}

std::optional<double> Rows::mismatch(const Rows& previous, const Rows& current, std::uint32_t first,
                                     std::uint32_t end, std::uint32_t offset, double limit) {
  if (end < first || end - first < offset) return std::nullopt;
  const double wanted =
      limit * static_cast<double>(previous.per_row) * static_cast<double>(end - first - offset);
  const std::uint64_t budget =
      !(wanted > 0) ? 0
      : wanted >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())
          ? std::numeric_limits<std::uint64_t>::max()
          : static_cast<std::uint64_t>(wanted);
  const std::size_t width = std::min(previous.per_row, current.per_row);
  std::uint64_t total = 0;
  std::size_t compared = 0;
  for (std::uint32_t r = first; r + offset < end; ++r) {
    // Signatures of pictures of one size are compared; rows past either end are not there.
    if (r >= current.count() || std::size_t{r} + offset >= previous.count()) break;
    if (!current.busy[r] && !previous.busy[r + offset]) continue;
    const std::uint8_t* a = previous.cells.data() + (std::size_t{r} + offset) * previous.per_row;
    const std::uint8_t* b = current.cells.data() + std::size_t{r} * current.per_row;
    for (std::size_t k = 0; k < width; ++k)
      total += differ(a[k], b[k]);
    ++compared;
    if (total > budget) return 1.0;
  }
  if (compared < kMinComparedRows) return std::nullopt;
  return static_cast<double>(total) /
         (static_cast<double>(compared) * static_cast<double>(previous.per_row));
}

Step step(const Rows& previous, const Rows& current, std::uint32_t first, std::uint32_t end,
          bool calibrated, std::uint32_t expected) {
  const std::uint32_t n = end > first ? end - first : 0;
  double best = std::numeric_limits<double>::infinity();
  std::uint32_t chosen = 0;
  if (auto m = Rows::mismatch(previous, current, first, end, 0, kMatchLimit)) best = *m;
  auto consider = [&](std::uint32_t offset) {
    auto m = Rows::mismatch(previous, current, first, end, offset, std::min(best, kMatchLimit));
    if (m && *m < best) {
      chosen = offset;
      best = *m;
    }
  };
  if (calibrated && expected < n) consider(expected);
  for (std::uint32_t i = 1; i < n; ++i)
    consider(i);
  if (best > kMatchLimit) return {StepKind::Unmatched, chosen};
  if (chosen != 0) return {StepKind::Moved, chosen};
  return {best <= kUnchanged ? StepKind::Unchanged : StepKind::Changed, 0};
}

Result<Frame> sized(Frame frame, std::uint32_t width, std::uint32_t height) {
  if (frame.width == width && frame.height == height) return frame;
  return Error("the display changed during the scroll capture; take a screenshot and start again");
}

std::vector<bridge::Line> in_order(std::vector<bridge::Line> lines) {
  auto centre = [](const bridge::Line& l) { return l.y + l.height / 2; };
  std::stable_sort(lines.begin(), lines.end(), [&](const auto& a, const auto& b) {
    return std::strong_order(centre(a), centre(b)) < 0;
  });
  auto by_x = [](const auto& a, const auto& b) { return std::strong_order(a.x, b.x) < 0; };
  std::size_t row = 0;
  for (std::size_t i = 1; i <= lines.size(); ++i) {
    if (i < lines.size()) {
      const bridge::Line& head = lines[row];
      const double reach = 0.5 * std::min(lines[i].height, head.height);
      if (std::abs(centre(lines[i]) - centre(head)) <= reach) continue;
    }
    std::stable_sort(lines.begin() + static_cast<std::ptrdiff_t>(row),
                     lines.begin() + static_cast<std::ptrdiff_t>(i), by_x);
    row = i;
  }
  return lines;
}

}  // namespace vornalith::kest::repl
