// Records of a session's control channel: clipboard contents, the quality settings a controller
// asks for, the desktop's report on its video stream, and the desktop's pointer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "proto/bridge/records.hpp"
#include "proto/codec.hpp"
#include "proto/json/codec.hpp"

namespace vornalith {

namespace clipboard {

struct Text {
  std::string text;

  friend bool operator==(const Text&, const Text&) = default;
};

// The bytes of an 8-bit RGBA PNG file in standard base64.
struct Png {
  std::string png;

  friend bool operator==(const Png&, const Png&) = default;
};

}  // namespace clipboard

// The contents of a clipboard: an object of exactly one key, "text" or "png".
using Clipboard = std::variant<clipboard::Text, clipboard::Png>;

// Video settings a controller asks for; a request changes only the settings it carries.
struct Quality {
  std::optional<bool> local_cursor;
  std::optional<std::uint32_t> quality;
  std::optional<std::uint64_t> max_bitrate;
  std::optional<std::uint32_t> fps;
  std::optional<double> scale;
  std::optional<std::string> encoder_options;

  friend bool operator==(const Quality&, const Quality&) = default;
};

// The desktop's report on the video stream it started for a session.
struct Status {
  bridge::Screen screen;
  Codec codec = Codec::kH264;
  std::string encoder;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t max_bitrate = 0;
  Quality quality;

  friend bool operator==(const Status&, const Status&) = default;
};

// The desktop's pointer, for a controller that draws it itself. Positions are in the screen's
// logical coordinates. Without `png` the image last received still applies.
//
// A number that is not finite has no JSON form; the writer puts the nearest finite value in its
// place (the largest finite magnitude for an infinity, 0 for not-a-number), so that the peer can
// always read the message and keep the image it carries.
struct Cursor {
  double x = 0;
  double y = 0;
  double hotspot_x = 0;
  double hotspot_y = 0;
  double width = 0;
  double height = 0;
  std::optional<std::string> png;

  friend bool operator==(const Cursor&, const Cursor&) = default;
};

// The nearest finite value: itself when finite, +-DBL_MAX for an infinity, 0 for not-a-number.
double finite_or_nearest(double value);

namespace detail {
// Each clipboard variant's content is a bare JSON string.
template <class T, std::string T::*Member>
struct ClipboardContent {
  static bool read(json::Source& s, T& v) { return json::read_string(s, v.*Member); }
  static void write(json::Writer& w, const T& v) { w.string(v.*Member); }
};
inline void write_finite(json::Writer& w, const double& value) {
  w.f64(finite_or_nearest(value));
}
// A number field that is never written as null.
template <auto Member>
constexpr json::Field finite_number(std::string_view key) {
  return json::field_with<Member, &json::read_f64, &write_finite>(key);
}
}  // namespace detail

template <>
struct json::Codec<clipboard::Text>
    : vornalith::detail::ClipboardContent<clipboard::Text, &clipboard::Text::text> {};

template <>
struct json::Codec<clipboard::Png>
    : vornalith::detail::ClipboardContent<clipboard::Png, &clipboard::Png::png> {};

template <>
struct json::Codec<Clipboard> : json::ExternalUnion<Clipboard> {
  static constexpr std::string_view kNames[] = {"text", "png"};
  // The one key and its string, without braces: the "clipboard" control message puts them next
  // to its "type".
  static void write_fields(json::Writer& w, const Clipboard& v) {
    w.key(kNames[v.index()]);
    std::visit(
        [&w](const auto& content) {
          json::Codec<std::decay_t<decltype(content)>>::write(w, content);
        },
        v);
  }
};

template <>
struct json::Codec<Quality> : json::Record<Quality> {
  static constexpr std::string_view kExpecting = "struct Quality";
  static constexpr unsigned kSetting = json::kOmitWhenAbsent | json::kDefault;
  static constexpr json::Field kFields[] = {
      json::field<&Quality::local_cursor>("local_cursor", kSetting),
      json::field<&Quality::quality>("quality", kSetting),
      json::field<&Quality::max_bitrate>("max_bitrate", kSetting),
      json::field<&Quality::fps>("fps", kSetting),
      json::field<&Quality::scale>("scale", kSetting),
      json::field<&Quality::encoder_options>("encoder_options", kSetting),
  };
};

template <>
struct json::Codec<Status> : json::Record<Status> {
  static constexpr std::string_view kExpecting = "struct Status";
  static constexpr json::Field kFields[] = {
      json::field<&Status::screen>("screen"),   json::field<&Status::codec>("codec"),
      json::field<&Status::encoder>("encoder"), json::field<&Status::width>("width"),
      json::field<&Status::height>("height"),   json::field<&Status::max_bitrate>("max_bitrate"),
      json::field<&Status::quality>("quality"),
  };
};

template <>
struct json::Codec<Cursor> : json::Record<Cursor> {
  static constexpr std::string_view kExpecting = "struct Cursor";
  static constexpr json::Field kFields[] = {
      vornalith::detail::finite_number<&Cursor::x>("x"),
      vornalith::detail::finite_number<&Cursor::y>("y"),
      vornalith::detail::finite_number<&Cursor::hotspot_x>("hotspot_x"),
      vornalith::detail::finite_number<&Cursor::hotspot_y>("hotspot_y"),
      vornalith::detail::finite_number<&Cursor::width>("width"),
      vornalith::detail::finite_number<&Cursor::height>("height"),
      json::field<&Cursor::png>("png", json::kOmitWhenAbsent | json::kDefault),
  };
};

}  // namespace vornalith
