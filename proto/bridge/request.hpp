// What the desktop service asks of its bridge child. The service writes each request as the JSON
// part of one frame with an empty payload; the bridge reads it and answers, where an answer exists,
// with an event that repeats the request's id, stream or owner. Plain values; no state, no locks.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "proto/bridge/records.hpp"
#include "proto/input.hpp"
#include "proto/json/codec.hpp"
#include "proto/session_records.hpp"

namespace vornalith::bridge {

namespace request {

// Watch the desktop clipboard and report each change, or stop watching.
struct WatchClipboard {
  bool enabled = false;

  friend bool operator==(const WatchClipboard&, const WatchClipboard&) = default;
};

struct SetClipboard {
  std::uint64_t id = 0;
  Clipboard content;

  friend bool operator==(const SetClipboard&, const SetClipboard&) = default;
};

struct ReadClipboard {
  std::uint64_t id = 0;

  friend bool operator==(const ReadClipboard&, const ReadClipboard&) = default;
};

// Start a video stream numbered `stream`; later requests and events name it by that number.
struct Video {
  std::uint64_t stream = 0;
  VideoSettings settings;

  friend bool operator==(const Video&, const Video&) = default;
};

struct Audio {
  std::uint64_t stream = 0;

  friend bool operator==(const Audio&, const Audio&) = default;
};

struct Stop {
  std::uint64_t stream = 0;

  friend bool operator==(const Stop&, const Stop&) = default;
};

// The stream's encoder is to produce a key frame next.
struct Keyframe {
  std::uint64_t stream = 0;

  friend bool operator==(const Keyframe&, const Keyframe&) = default;
};

struct Congested {
  std::uint64_t stream = 0;
  bool congested = false;

  friend bool operator==(const Congested&, const Congested&) = default;
};

// The service dropped some of the stream's packets.
struct Refresh {
  std::uint64_t stream = 0;

  friend bool operator==(const Refresh&, const Refresh&) = default;
};

struct Bandwidth {
  std::uint64_t stream = 0;
  std::uint64_t bits_per_second = 0;

  friend bool operator==(const Bandwidth&, const Bandwidth&) = default;
};

// An image size in pixels, written as the array [width, height].
struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  friend bool operator==(const Size&, const Size&) = default;
};

struct Screenshot {
  std::uint64_t id = 0;
  // None: the capture's own size.
  std::optional<Size> size;
  // None: the whole screen.
  std::optional<Region> region;
  // Also recognise the text in the picture.
  bool text = false;

  friend bool operator==(const Screenshot&, const Screenshot&) = default;
};

struct Input {
  std::uint64_t id = 0;
  // The source of the input; keys and buttons are held on its behalf.
  std::uint64_t owner = 0;
  std::vector<vornalith::Input> events;
  // The screen the coordinates refer to; the bridge refuses the input when it is not the current
  // screen.
  std::optional<Screen> screen;

  friend bool operator==(const Input&, const Input&) = default;
};

// Release every key and button still held for the owner.
struct Release {
  std::uint64_t owner = 0;

  friend bool operator==(const Release&, const Release&) = default;
};

struct CheckInput {
  std::uint64_t id = 0;

  friend bool operator==(const CheckInput&, const CheckInput&) = default;
};

// An accessibility query, passed through unchanged.
struct ComputerUse {
  std::uint64_t id = 0;
  json::Value request;

  friend bool operator==(const ComputerUse&, const ComputerUse&) = default;
};

}  // namespace request

using Request =
    std::variant<request::WatchClipboard, request::SetClipboard, request::ReadClipboard,
                 request::Video, request::Audio, request::Stop, request::Keyframe,
                 request::Congested, request::Refresh, request::Bandwidth, request::Screenshot,
                 request::Input, request::Release, request::CheckInput, request::ComputerUse>;

}  // namespace vornalith::bridge

namespace vornalith {

// Read from a JSON array of exactly two numbers only.
template <>
struct json::Codec<bridge::request::Size> {
  static constexpr std::string_view kExpecting = "a tuple of size 2";
  static bool read(json::Source& s, bridge::request::Size& v);
  static void write(json::Writer& w, const bridge::request::Size& v);
};

template <>
struct json::Codec<bridge::request::WatchClipboard>
    : json::Record<bridge::request::WatchClipboard> {
  static constexpr std::string_view kExpecting = "struct variant Request::WatchClipboard";
  static constexpr json::Field kFields[] = {
      json::field<&bridge::request::WatchClipboard::enabled>("enabled"),
  };
};

template <>
struct json::Codec<bridge::request::SetClipboard> : json::Record<bridge::request::SetClipboard> {
  static constexpr std::string_view kExpecting = "struct variant Request::SetClipboard";
  static constexpr json::Field kFields[] = {
      json::field<&bridge::request::SetClipboard::id>("id"),
      json::field<&bridge::request::SetClipboard::content>("content"),
  };
};

template <>
struct json::Codec<bridge::request::ReadClipboard> : json::Record<bridge::request::ReadClipboard> {
  static constexpr std::string_view kExpecting = "struct variant Request::ReadClipboard";
  static constexpr json::Field kFields[] = {
      json::field<&bridge::request::ReadClipboard::id>("id"),
  };
};

template <>
struct json::Codec<bridge::request::Video> : json::Record<bridge::request::Video> {
  static constexpr std::string_view kExpecting = "struct variant Request::Video";
  static constexpr json::Field kFields[] = {
      json::field<&bridge::request::Video::stream>("stream"),
      json::field<&bridge::request::Video::settings>("settings"),
  };
};

template <>
struct json::Codec<bridge::request::Audio> : json::Record<bridge::request::Audio> {
  static constexpr std::string_view kExpecting = "struct variant Request::Audio";
  static constexpr json::Field kFields[] = {
      json::field<&bridge::request::Audio::stream>("stream"),
  };
};

template <>
struct json::Codec<bridge::request::Stop> : json::Record<bridge::request::Stop> {
  static constexpr std::string_view kExpecting = "struct variant Request::Stop";
  static constexpr json::Field kFields[] = {
      json::field<&bridge::request::Stop::stream>("stream"),
  };
};

template <>
struct json::Codec<bridge::request::Keyframe> : json::Record<bridge::request::Keyframe> {
  static constexpr std::string_view kExpecting = "struct variant Request::Keyframe";
  static constexpr json::Field kFields[] = {
      json::field<&bridge::request::Keyframe::stream>("stream"),
  };
};

template <>
struct json::Codec<bridge::request::Congested> : json::Record<bridge::request::Congested> {
  static constexpr std::string_view kExpecting = "struct variant Request::Congested";
  static constexpr json::Field kFields[] = {
      json::field<&bridge::request::Congested::stream>("stream"),
      json::field<&bridge::request::Congested::congested>("congested"),
  };
};

template <>
struct json::Codec<bridge::request::Refresh> : json::Record<bridge::request::Refresh> {
  static constexpr std::string_view kExpecting = "struct variant Request::Refresh";
  static constexpr json::Field kFields[] = {
      json::field<&bridge::request::Refresh::stream>("stream"),
  };
};

template <>
struct json::Codec<bridge::request::Bandwidth> : json::Record<bridge::request::Bandwidth> {
  static constexpr std::string_view kExpecting = "struct variant Request::Bandwidth";
  static constexpr json::Field kFields[] = {
      json::field<&bridge::request::Bandwidth::stream>("stream"),
      json::field<&bridge::request::Bandwidth::bits_per_second>("bits_per_second"),
  };
};

template <>
struct json::Codec<bridge::request::Screenshot> : json::Record<bridge::request::Screenshot> {
  static constexpr std::string_view kExpecting = "struct variant Request::Screenshot";
  static constexpr json::Field kFields[] = {
      json::field<&bridge::request::Screenshot::id>("id"),
      json::field<&bridge::request::Screenshot::size>("size"),
      json::field<&bridge::request::Screenshot::region>("region"),
      json::field<&bridge::request::Screenshot::text>("text"),
  };
};

template <>
struct json::Codec<bridge::request::Input> : json::Record<bridge::request::Input> {
  static constexpr std::string_view kExpecting = "struct variant Request::Input";
  static constexpr json::Field kFields[] = {
      json::field<&bridge::request::Input::id>("id"),
      json::field<&bridge::request::Input::owner>("owner"),
      json::field<&bridge::request::Input::events>("events"),
      json::field<&bridge::request::Input::screen>("screen"),
  };
};

template <>
struct json::Codec<bridge::request::Release> : json::Record<bridge::request::Release> {
  static constexpr std::string_view kExpecting = "struct variant Request::Release";
  static constexpr json::Field kFields[] = {
      json::field<&bridge::request::Release::owner>("owner"),
  };
};

template <>
struct json::Codec<bridge::request::CheckInput> : json::Record<bridge::request::CheckInput> {
  static constexpr std::string_view kExpecting = "struct variant Request::CheckInput";
  static constexpr json::Field kFields[] = {
      json::field<&bridge::request::CheckInput::id>("id"),
  };
};

template <>
struct json::Codec<bridge::request::ComputerUse> : json::Record<bridge::request::ComputerUse> {
  static constexpr std::string_view kExpecting = "struct variant Request::ComputerUse";
  static constexpr json::Field kFields[] = {
      json::field<&bridge::request::ComputerUse::id>("id"),
      json::field<&bridge::request::ComputerUse::request>("request"),
  };
};

template <>
struct json::Codec<bridge::Request> : json::TaggedUnion<bridge::Request> {
  static constexpr std::string_view kExpecting = "internally tagged enum Request";
  static constexpr std::string_view kTag = "type";
  static constexpr std::string_view kNames[] = {
      "watch_clipboard", "set_clipboard", "read_clipboard", "video",     "audio",      "stop",
      "keyframe",        "congested",     "refresh",        "bandwidth", "screenshot", "input",
      "release",         "check_input",   "computer_use",
  };
};

}  // namespace vornalith
