// Records carried by the bridge requests and events, and the first four also by the control
// channel: a screen's geometry, a screen area, how a screenshot was taken, a recognised line of
// text, a video stream's encoding settings and why a bridge operation failed. Plain values that
// own their strings; no state, no locks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "proto/records.hpp"

namespace vornalith::bridge {

// One screen as the bridge captures it: its id, its logical size (the coordinate space of pointer
// input and of Region) and the pixel size of its picture. Two screens are the same screen only
// when all five fields are equal; the bridge refuses input aimed at any other screen.
struct Screen {
  std::uint64_t id = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t pixel_width = 0;
  std::uint32_t pixel_height = 0;

  friend bool operator==(const Screen&, const Screen&) = default;
};

// A rectangle in the screen's logical coordinates.
struct Region {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  friend bool operator==(const Region&, const Region&) = default;
};

// How one screenshot was taken. Times are wall-clock milliseconds since 1970 (0 before that).
struct Capture {
  // The screen as it was when the picture was taken.
  Screen screen;
  // Size of the delivered image in pixels.
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // The part of the screen captured, when only a part was asked for.
  std::optional<Region> region;
  // The bridge fills in the id of the screenshot request it answers.
  std::uint64_t frame = 0;
  std::uint64_t started_at = 0;
  std::uint64_t completed_at = 0;
  // The bridge writes 0; readers pass it on unchanged.
  std::uint64_t after = 0;

  friend bool operator==(const Capture&, const Capture&) = default;
};

// One line of recognised text and its box.
//
// A number that is not finite has no JSON form, and a line written with null in its place could
// not be read back, failing the whole message that carries it. The writers therefore put the
// nearest finite value in its place (the largest finite magnitude for an infinity, 0 for
// not-a-number): the peer keeps the text, which is what it is for.
struct Line {
  std::string text;
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  double confidence = 0;

  friend bool operator==(const Line&, const Line&) = default;
};

// How the bridge is to encode one video stream.
struct VideoSettings {
  // The viewer draws the pointer itself, so the picture is to leave it out.
  bool local_cursor = false;
  Encoder encoder;
  // Encoded picture size in pixels.
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // Passed on as the session gives it, 0 included.
  std::uint32_t fps = 0;
  // 0 to 100.
  std::uint32_t quality = 0;
  // Bits per second.
  std::uint64_t max_bitrate = 0;
  // Extra encoder options as text; may be empty.
  std::string options;
  bool h264_high = false;

  friend bool operator==(const VideoSettings&, const VideoSettings&) = default;
};

// Why a bridge operation failed.
struct OperationError {
  enum class Outcome : std::uint8_t {
    kRejected,  // refused and not carried out
    kUnknown,   // failed where it may already have taken effect
  };

  Outcome outcome = Outcome::kRejected;
  std::string message;

  // The text form: the message alone.
  const std::string& text() const { return message; }
  // The debugging form: Rejected("input queue is full").
  std::string debug() const;

  friend bool operator==(const OperationError&, const OperationError&) = default;
};

}  // namespace vornalith::bridge
