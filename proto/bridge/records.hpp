// Records carried by the bridge requests and events, and the first four also by the control
// channel: a screen's geometry, a screen area, how a screenshot was taken, a recognised line of
// text, a video stream's encoding settings and why a bridge operation failed. Plain values that
// own their strings; no state, no locks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "proto/json/codec.hpp"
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

namespace detail {
// A Line number: read as any JSON number, written as its nearest finite value.
bool read_line_number(json::Source& s, double& v);
void write_line_number(json::Writer& w, const double& v);

template <double Line::*Member>
constexpr json::Field line_number(std::string_view key) {
  return json::field_with<Member, &read_line_number, &write_line_number>(key);
}
}  // namespace detail

}  // namespace vornalith::bridge

namespace vornalith {

template <>
struct json::Codec<bridge::Screen> : json::Record<bridge::Screen> {
  static constexpr std::string_view kExpecting = "struct Screen";
  static constexpr json::Field kFields[] = {
      json::field<&bridge::Screen::id>("id"),
      json::field<&bridge::Screen::width>("width"),
      json::field<&bridge::Screen::height>("height"),
      json::field<&bridge::Screen::pixel_width>("pixel_width"),
      json::field<&bridge::Screen::pixel_height>("pixel_height"),
  };
};

template <>
struct json::Codec<bridge::Region> : json::Record<bridge::Region> {
  static constexpr std::string_view kExpecting = "struct Region";
  static constexpr json::Field kFields[] = {
      json::field<&bridge::Region::x>("x"),
      json::field<&bridge::Region::y>("y"),
      json::field<&bridge::Region::width>("width"),
      json::field<&bridge::Region::height>("height"),
  };
};

template <>
struct json::Codec<bridge::Capture> : json::Record<bridge::Capture> {
  static constexpr std::string_view kExpecting = "struct Capture";
  static constexpr json::Field kFields[] = {
      json::field<&bridge::Capture::screen>("screen"),
      json::field<&bridge::Capture::width>("width"),
      json::field<&bridge::Capture::height>("height"),
      json::field<&bridge::Capture::region>("region", json::kOmitWhenAbsent),
      json::field<&bridge::Capture::frame>("frame"),
      json::field<&bridge::Capture::started_at>("started_at"),
      json::field<&bridge::Capture::completed_at>("completed_at"),
      json::field<&bridge::Capture::after>("after"),
  };
};

template <>
struct json::Codec<bridge::Line> : json::Record<bridge::Line> {
  static constexpr std::string_view kExpecting = "struct Line";
  static constexpr json::Field kFields[] = {
      json::field<&bridge::Line::text>("text"),
      bridge::detail::line_number<&bridge::Line::x>("x"),
      bridge::detail::line_number<&bridge::Line::y>("y"),
      bridge::detail::line_number<&bridge::Line::width>("width"),
      bridge::detail::line_number<&bridge::Line::height>("height"),
      bridge::detail::line_number<&bridge::Line::confidence>("confidence"),
  };
};

template <>
struct json::Codec<bridge::VideoSettings> : json::Record<bridge::VideoSettings> {
  static constexpr std::string_view kExpecting = "struct VideoSettings";
  static constexpr json::Field kFields[] = {
      json::field<&bridge::VideoSettings::local_cursor>("local_cursor", json::kDefault),
      json::field<&bridge::VideoSettings::encoder>("encoder"),
      json::field<&bridge::VideoSettings::width>("width"),
      json::field<&bridge::VideoSettings::height>("height"),
      json::field<&bridge::VideoSettings::fps>("fps"),
      json::field<&bridge::VideoSettings::quality>("quality"),
      json::field<&bridge::VideoSettings::max_bitrate>("max_bitrate"),
      json::field<&bridge::VideoSettings::options>("options"),
      json::field<&bridge::VideoSettings::h264_high>("h264_high"),
  };
};

template <>
struct json::Codec<bridge::OperationError::Outcome>
    : json::UnitEnum<bridge::OperationError::Outcome> {
  static constexpr std::string_view kNames[] = {"rejected", "unknown"};
};

// The adjacent form: {"outcome":"rejected","message":"..."}; read from either key order or from
// the array form ["rejected","..."].
template <>
struct json::Codec<bridge::OperationError> {
  static constexpr std::string_view kExpecting = "adjacently tagged enum OperationError";
  static constexpr std::string_view kOutcomeKey = "outcome";
  static constexpr std::string_view kMessageKey = "message";
  static bool read(json::Source& s, bridge::OperationError& v);
  static void write(json::Writer& w, const bridge::OperationError& v);
};

}  // namespace vornalith
