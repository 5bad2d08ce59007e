// The REPL's picture arithmetic: decoding, signatures, steps between two pictures, reading order.
#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kest/repl/frame.hpp"

namespace vornalith::kest::repl {
namespace {

// A page of `rows` rows, 64 pixels wide: every row a different grey pattern over its 8 cells, so
// that each row is busy and unlike its neighbours; `seed` gives another page.
Frame page(std::uint32_t rows, std::uint32_t seed = 1) {
  Frame f;
  f.width = 64;
  f.height = rows;
  f.pixels.resize(std::size_t{f.width} * rows * 3);
  std::uint32_t state = seed * 2654435761u;
  for (std::uint32_t r = 0; r < rows; ++r) {
    for (std::uint32_t k = 0; k < 8; ++k) {
      state = state * 1664525u + 1013904223u;
      const std::uint8_t grey = static_cast<std::uint8_t>((state >> 24) & 0xf0);
      for (std::uint32_t i = 0; i < 8; ++i) {
        std::uint8_t* p = f.pixels.data() + (std::size_t{r} * f.width + k * 8 + i) * 3;
        p[0] = p[1] = p[2] = grey;
      }
    }
  }
  return f;
}

// Rows first to first + count - 1 of `f`.
Frame window(const Frame& f, std::uint32_t first, std::uint32_t count) {
  return f.shrunk(first, first + count, 1);
}

// `f` with the first cell of every `every`-th row changed by half the range.
Frame noisy(Frame f, std::uint32_t every) {
  for (std::uint32_t r = 0; r < f.height; r += every) {
    for (std::uint32_t i = 0; i < 8 * 3; ++i) {
      std::uint8_t& c = f.pixels[std::size_t{r} * f.width * 3 + i];
      c ^= 0x80;
    }
  }
  return f;
}

std::vector<std::uint8_t> encode(const std::vector<std::uint8_t>& samples, std::uint32_t width,
                                 std::uint32_t height, std::uint32_t format) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = format;
  png_alloc_size_t size = 0;
  EXPECT_TRUE(png_image_write_get_memory_size(image, size, 0, samples.data(), 0, nullptr));
  std::vector<std::uint8_t> out(size);
  EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, samples.data(), 0, nullptr));
  out.resize(size);
  return out;
}

TEST(ReplFrame, DecodesEveryColourTypeToRgb) {
  // Greyscale becomes grey RGB; the alpha of RGBA is dropped without blending.
  auto grey = Frame::decode(encode({10, 200}, 2, 1, PNG_FORMAT_GRAY));
  ASSERT_TRUE(grey.ok()) << grey.error().joined();
  EXPECT_EQ(grey.value().pixels, (std::vector<std::uint8_t>{10, 10, 10, 200, 200, 200}));
  auto grey_alpha = Frame::decode(encode({10, 0, 200, 128}, 2, 1, PNG_FORMAT_GA));
  ASSERT_TRUE(grey_alpha.ok());
  EXPECT_EQ(grey_alpha.value().pixels, (std::vector<std::uint8_t>{10, 10, 10, 200, 200, 200}));
  auto rgba = Frame::decode(encode({1, 2, 3, 0, 250, 251, 252, 7}, 2, 1, PNG_FORMAT_RGBA));
  ASSERT_TRUE(rgba.ok());
  EXPECT_EQ(rgba.value().pixels, (std::vector<std::uint8_t>{1, 2, 3, 250, 251, 252}));

  const Frame original = page(20);
  auto png = original.png();
  ASSERT_TRUE(png.ok()) << png.error().joined();
  auto again = Frame::decode(png.value());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value().width, 64u);
  EXPECT_EQ(again.value().height, 20u);
  EXPECT_EQ(again.value().pixels, original.pixels);
}

// Sets the size in a PNG's header and mends the header's checksum.
std::vector<std::uint8_t> with_size(std::vector<std::uint8_t> png, std::uint32_t width,
                                    std::uint32_t height) {
  for (int i = 0; i < 4; ++i) {
    png[16 + i] = static_cast<std::uint8_t>(width >> (24 - 8 * i));
    png[20 + i] = static_cast<std::uint8_t>(height >> (24 - 8 * i));
  }
  const std::uint32_t crc = static_cast<std::uint32_t>(::crc32(0, png.data() + 12, 17));
  for (int i = 0; i < 4; ++i)
    png[29 + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
  return png;
}

TEST(ReplFrame, RefusesBrokenAndHugePicturesBeforeDecoding) {
  const auto small = page(16).png().value();
  struct Case {
    std::vector<std::uint8_t> png;
    std::string error;
  };
  const Case cases[] = {
      {{}, "invalid screenshot PNG"},
      {{'n', 'o', 't'}, "invalid screenshot PNG"},
      {std::vector<std::uint8_t>(small.begin(), small.begin() + 60), "incomplete screenshot PNG"},
      // 60,000 × 60,000 pixels of RGB would be 10 GB: refused from the header alone.
      {with_size(small, 60'000, 60'000), "screenshot is too large"},
  };
  for (const auto& c : cases) {
    auto decoded = Frame::decode(c.png);
    ASSERT_FALSE(decoded.ok()) << c.error;
    EXPECT_EQ(decoded.error().message(), c.error) << decoded.error().joined();
  }
}

TEST(ReplFrame, ShrinksByAveragingBlocks) {
  Frame f;
  f.width = 4;
  f.height = 3;
  // Channel values 0..35 in order.
  for (std::uint8_t v = 0; v < 36; ++v)
    f.pixels.push_back(v);
  const Frame half = f.shrunk(1, 3, 2);
  EXPECT_EQ(half.width, 2u);
  EXPECT_EQ(half.height, 1u);
  // Rows 1 and 2, columns 0 and 1, red: (12 + 15 + 24 + 27) / 4 = 19 (rounded down).
  EXPECT_EQ(half.pixels, (std::vector<std::uint8_t>{19, 20, 21, 25, 26, 27}));
  const Frame rows = f.shrunk(1, 2, 1);
  EXPECT_EQ(rows.height, 1u);
  EXPECT_EQ(rows.pixels, std::vector<std::uint8_t>(f.pixels.begin() + 12, f.pixels.begin() + 24));
  const Frame none = f.shrunk(0, 3, 5);
  EXPECT_EQ(none.width, 0u);
  EXPECT_TRUE(none.pixels.empty());
}

TEST(ReplFrame, SignaturesAndTheirBusyRows) {
  const Rows rows = Rows::of(page(10));
  EXPECT_EQ(rows.per_row, 8u);
  EXPECT_EQ(rows.count(), 10u);
  EXPECT_EQ(rows.busy, std::vector<std::uint8_t>(10, 1));

  // One cell a row is never busy; narrower than 8 pixels has no rows.
  Frame narrow;
  narrow.width = 12;
  narrow.height = 10;
  for (std::size_t i = 0; i < 12 * 10 * 3; ++i)
    narrow.pixels.push_back(static_cast<std::uint8_t>(i * 7));
  EXPECT_EQ(Rows::of(narrow).busy, std::vector<std::uint8_t>(10, 0));
  narrow.width = 7;
  EXPECT_EQ(Rows::of(narrow).count(), 0u);

  // A row whose cells spread by 24 is not busy; by 25 it is.
  Frame spread;
  spread.width = 16;
  spread.height = 2;
  spread.pixels.assign(16 * 2 * 3, 100);
  for (std::uint32_t x = 8; x < 16; ++x) {
    for (int c = 0; c < 3; ++c) {
      spread.pixels[x * 3 + c] = 124;
      spread.pixels[(16 + x) * 3 + c] = 125;
    }
  }
  EXPECT_EQ(Rows::of(spread).busy, (std::vector<std::uint8_t>{0, 1}));

  const Frame before = page(40);
  Frame after = before;
  for (std::uint32_t r : {7u, 30u}) {
    for (std::size_t i = 0; i < 64 * 3; ++i)
      after.pixels[r * 64 * 3 + i] ^= 0x80;
  }
  EXPECT_EQ(Rows::changed(Rows::of(before), Rows::of(after)), (std::pair{7u, 31u}));
  EXPECT_EQ(Rows::changed(Rows::of(before), Rows::of(before)), std::nullopt);
}

TEST(ReplFrame, StepsBetweenTwoPictures) {
  const Frame long_page = page(400);
  const Frame view = window(long_page, 100, 120);
  struct Case {
    const char* name;
    Frame current;
    bool calibrated;
    std::uint32_t expected;
    Step want;
  };
  const Case cases[] = {
      {"identical", view, false, 0, {StepKind::Unchanged, 0}},
      {"shifted by 1 row", window(long_page, 101, 120), false, 0, {StepKind::Moved, 1}},
      {"shifted by 37 rows", window(long_page, 137, 120), false, 0, {StepKind::Moved, 37}},
      {"shifted by 112 rows (8 rows overlap)",
       window(long_page, 212, 120),
       false,
       0,
       {StepKind::Moved, 112}},
      {"shifted by 113 rows (7 rows overlap)",
       window(long_page, 213, 120),
       false,
       0,
       {StepKind::Unmatched, 0}},
      {"calibrated at its offset", window(long_page, 140, 120), true, 40, {StepKind::Moved, 40}},
      {"unrelated", window(page(400, 2), 100, 120), false, 0, {StepKind::Unmatched, 0}},
      // One cell in 8 rows of 8 cells differs: 1/64 ≤ 2%.
      {"noisy below 2%", noisy(view, 8), false, 0, {StepKind::Unchanged, 0}},
      // One cell in 4 rows: 1/32 > 2%, and below 15%.
      {"noisy above 2%", noisy(view, 4), false, 0, {StepKind::Changed, 0}},
      {"noisy and shifted", noisy(window(long_page, 130, 120), 8), false, 0, {StepKind::Moved, 30}},
  };
  const Rows previous = Rows::of(view);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(step(previous, Rows::of(c.current), 0, 120, c.calibrated, c.expected), c.want);
  }
}

TEST(ReplFrame, MismatchNeedsEightComparedRows) {
  const Frame blank_rows = [] {
    Frame f = page(20);
    // Rows 8 to 19 blank on both sides: skipped, so only 8 rows are compared.
    std::fill(f.pixels.begin() + 8 * 64 * 3, f.pixels.end(), 50);
    return f;
  }();
  const Rows rows = Rows::of(blank_rows);
  EXPECT_EQ(Rows::mismatch(rows, rows, 0, 20, 0, 0.15), 0.0);
  EXPECT_EQ(Rows::mismatch(rows, rows, 1, 20, 0, 0.15), std::nullopt);
  EXPECT_EQ(Rows::mismatch(rows, rows, 0, 20, 21, 0.15), std::nullopt);
  // Past the budget the answer is 1.0 at once.
  const Rows other = Rows::of(page(20, 3));
  EXPECT_EQ(Rows::mismatch(rows, other, 0, 20, 0, 0.0), 1.0);
}

TEST(ReplFrame, SizedRefusesAnotherSize) {
  EXPECT_TRUE(sized(page(10), 64, 10).ok());
  auto other = sized(page(10), 64, 11);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().message(),
            "the display changed during the scroll capture; take a screenshot and start again");
}

TEST(ReplFrame, LinesInReadingOrder) {
  auto line = [](const char* text, double x, double y, double height = 10) {
    return bridge::Line{text, x, y, 20, height, 1};
  };
  // "b" sits 4 below "a": within half the smaller height, one row; "d" starts a new row.
  const std::vector<bridge::Line> lines = {line("d", 0, 30), line("b", 10, 4), line("a", 50, 0),
                                           line("c", 0, 5, 2), line("e", 0, 60)};
  std::vector<std::string> texts;
  for (const auto& l : in_order(lines))
    texts.push_back(l.text);
  // "c" (centre 6) joins the row of "a" (centre 5): within 0.5 × 2 of it.
  EXPECT_EQ(texts, (std::vector<std::string>{"c", "b", "a", "d", "e"}));
}

}  // namespace
}  // namespace vornalith::kest::repl
