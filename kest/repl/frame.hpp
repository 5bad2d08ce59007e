// The picture arithmetic of the REPL's machines: decoding their PNG pictures into plain RGB
// frames, reducing frames to per-row signatures, finding which rows changed and by how many rows
// the content moved between two pictures, and putting recognised text lines into reading order.
// Everything here is plain computation on owned data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "client-log/error.hpp"
#include "proto/bridge/records.hpp"

namespace vornalith::kest::repl {

// The largest decoded picture, in bytes of the decoder's output (an 8K screen with alpha is about
// 133 MB): a hostile or broken PNG header cannot make the decoder reserve more.
inline constexpr std::uint64_t kMaxFrameBytes = 256ull << 20;
// The decoder's own memory limit for a chunk.
inline constexpr std::size_t kPngChunkLimit = 128u << 20;
// Cells of a row signature cover this many pixels of a row.
inline constexpr std::uint32_t kCellPixels = 8;
// Two cells or channels differ at this distance or more; a row whose cells spread this far is
// busy.
inline constexpr int kDiffers = 25;
// Fractions of differing cells: up to kUnchanged the picture did not change, past kMatchLimit
// nothing fits.
inline constexpr double kUnchanged = 0.02;
inline constexpr double kMatchLimit = 0.15;
// A mismatch needs this many compared rows.
inline constexpr std::size_t kMinComparedRows = 8;

struct Frame {
  // 3 bytes a pixel (R, G, B), rows from the top, each directly after the one above.
  std::vector<std::uint8_t> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  static Result<Frame> decode(std::span<const std::uint8_t> png);
  // An 8-bit RGB PNG of the frame.
  Result<std::vector<std::uint8_t>> png() const;
  // Rows first to end - 1, each f × f block of pixels averaged (rounded down) into one.
  Frame shrunk(std::uint32_t first, std::uint32_t end, std::uint32_t factor) const;
};

// A frame's row signature: for every row, the mean luma of each whole group of 8 pixels, and
// whether the row is busy (its cells spread by kDiffers or more).
struct Rows {
  std::size_t per_row = 0;
  std::vector<std::uint8_t> cells;
  std::vector<std::uint8_t> busy;

  static Rows of(const Frame& frame);
  std::size_t count() const { return busy.size(); }
  // The first and the end row of those that differ, or none.
  static std::optional<std::pair<std::uint32_t, std::uint32_t>> changed(const Rows& previous,
                                                                        const Rows& current);
  // The fraction of differing cells between current row r and previous row r + offset over rows
  // first to end - offset - 1 where either side is busy; 1.0 as soon as the count passes `limit`;
  // none when fewer than kMinComparedRows rows were compared.
  static std::optional<double> mismatch(const Rows& previous, const Rows& current,
                                        std::uint32_t first, std::uint32_t end,
                                        std::uint32_t offset, double limit);
};

enum class StepKind { Moved, Changed, Unchanged, Unmatched };

struct Step {
  StepKind kind = StepKind::Unmatched;
  std::uint32_t offset = 0;
  friend bool operator==(const Step&, const Step&) = default;
};

// How the content of rows first to end - 1 went from `previous` to `current`: moved up by some
// rows, changed in place, unchanged, or unmatched. With `calibrated`, `expected` is tried first
// after offset 0.
Step step(const Rows& previous, const Rows& current, std::uint32_t first, std::uint32_t end,
          bool calibrated, std::uint32_t expected);

// `frame` when it has that size; otherwise the error that the display changed.
Result<Frame> sized(Frame frame, std::uint32_t width, std::uint32_t height);

// The lines in reading order: rows of lines whose centres are close, top to bottom, each left to
// right.
std::vector<bridge::Line> in_order(std::vector<bridge::Line> lines);

}  // namespace vornalith::kest::repl
