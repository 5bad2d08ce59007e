// Replayed test recordings: an uncompressed YUV4MPEG2 file (VORNALITH_TEST_RECORDING), loaded once,
// played in a loop at its own frame rate with an optional pause after each pass
// (VORNALITH_TEST_PAUSE_MS). Every played frame carries a visible stamp, a 56-bit strip of black
// and white squares made from its frame number and the wall clock, so that a viewer can tell which
// frame it shows and when it was sent.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "bridge/capture/capture.hpp"

namespace vornalith::capture::recording {

// The stamp covers 56 squares of 16 × 16 at the top left: 896 × 16 pixels.
inline constexpr std::uint32_t kStampSquare = 16;
inline constexpr std::uint32_t kStampBits = 56;
inline constexpr std::uint32_t kStampWidth = kStampSquare * kStampBits;
inline constexpr std::uint32_t kMinHeight = 17;
inline constexpr std::uint64_t kStampMark = 165;
inline constexpr std::uint32_t kMaxFrames = 65'535;
inline constexpr std::uint8_t kBlack = 16;
inline constexpr std::uint8_t kWhite = 235;

struct Entry {
  // NV12, 32-byte aligned buffers.
  Picture picture;
  // Index of the FRAME record it first appeared in.
  std::uint16_t number = 0;
  // How many consecutive FRAME records carried exactly this picture.
  std::uint32_t repeat = 1;
};

struct Recording {
  std::vector<Entry> frames;
  // Share of 16 × 16 blocks that differ from the previous entry (the first from the last), plus
  // the stamp's area, which changes in every played frame.
  std::vector<float> changes;
  std::chrono::nanoseconds interval{};
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// One pass of the replay, one slot per interval: each entry repeated by its repeat count, then the
// last entry for the pause. The pause is counted, not laid out, so a long one costs no memory.
struct Schedule {
  std::vector<std::size_t> base;
  std::uint64_t pause_slots = 0;

  std::uint64_t length() const { return base.size() + pause_slots; }
  // The entry shown in slot `slot` (any slot number; the pass repeats).
  std::size_t at(std::uint64_t slot) const {
    std::uint64_t k = slot % length();
    return k < base.size() ? base[k] : base.back();
  }
};

// The schedule of `rec` with the pause of VORNALITH_TEST_PAUSE_MS.
Result<Schedule> schedule(const Recording& rec);
// Starts the replay thread into `sender`; a bad pause fails the start (the sender is released).
Result<Stop> play(std::shared_ptr<const Recording> rec, FrameSender sender);

// Parses a whole YUV4MPEG2 file.
Result<std::shared_ptr<const Recording>> parse(std::string_view bytes);
// The configured recording, loaded on first use; null without VORNALITH_TEST_RECORDING. Failures
// are not remembered.
Result<std::shared_ptr<const Recording>> get();

// Share (0 to 1) of 16 × 16 blocks, the last row and column possibly partial, in which any byte
// differs between the two planes (rows of `stride` bytes).
float blocks(const std::uint8_t* a, const std::uint8_t* b, std::uint32_t width,
             std::uint32_t height, std::size_t stride_a, std::size_t stride_b);
// Draws the stamp of `number` and the current wall clock into an NV12 picture.
void stamp(AVFrame& picture, std::uint16_t number);
// The stamp's value for a given wall clock, as stamp() draws it.
std::uint64_t stamp_value(std::uint64_t unix_ms, std::uint16_t number);

namespace detail {
// Tests only: forget the loaded recording.
void forget_recording();
}  // namespace detail

}  // namespace vornalith::capture::recording
