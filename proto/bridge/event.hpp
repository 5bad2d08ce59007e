// What the bridge child reports to the desktop service: answers to requests (by "id"), reports on
// media streams (by "stream") and on input owners (by "owner"), and reports nobody asked for. The
// bridge writes each event as the JSON part of one frame; "packet" and "screenshot" carry bytes in
// the frame's payload, every other event an empty one. Plain values; no state, no locks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "proto/bridge/permission.hpp"
#include "proto/bridge/records.hpp"
#include "proto/doctor.hpp"
#include "proto/input.hpp"
#include "proto/json/codec.hpp"
#include "proto/records.hpp"
#include "proto/session_records.hpp"

namespace vornalith::bridge {

namespace event {

// The screen the bridge now captures.
struct Display {
  Screen screen;

  friend bool operator==(const Display&, const Display&) = default;
};

// The answer to a set_clipboard or input request. None in `error`: it succeeded.
struct Completed {
  std::uint64_t id = 0;
  std::optional<OperationError> error;
  // For an input request, the positions of its events that were not applied, ascending.
  std::vector<std::uint32_t> failed;

  friend bool operator==(const Completed&, const Completed&) = default;
};

// The stream's first packet follows.
struct Started {
  std::uint64_t stream = 0;

  friend bool operator==(const Started&, const Started&) = default;
};

// The watched clipboard's new content.
struct Clipboard {
  vornalith::Clipboard content;

  friend bool operator==(const Clipboard&, const Clipboard&) = default;
};

struct ClipboardRead {
  std::uint64_t id = 0;
  // None when there was nothing to report or reading failed.
  std::optional<vornalith::Clipboard> content;
  std::optional<std::string> error;

  friend bool operator==(const ClipboardRead&, const ClipboardRead&) = default;
};

// Sent once per run of the bridge, before anything else.
struct Ready {
  // All five numbers 0 when no screen was found.
  Screen screen;
  std::vector<Encoder> encoders;
  std::vector<Permission> missing;

  friend bool operator==(const Ready&, const Ready&) = default;
};

// One encoded media packet; its bytes are the frame's payload.
struct Packet {
  std::uint64_t stream = 0;
  // Video: ticks of a 90 kHz clock; audio: samples at 48 kHz.
  std::uint64_t pts = 0;
  // Wall-clock microseconds since 1970 at capture; 0 when unknown.
  std::uint64_t captured_at = 0;
  bool keyframe = false;

  friend bool operator==(const Packet&, const Packet&) = default;
};

struct Cursor {
  std::uint64_t stream = 0;
  // None: the video draws the pointer.
  std::optional<vornalith::Cursor> cursor;

  friend bool operator==(const Cursor&, const Cursor&) = default;
};

// A stream ended with an error; a stream closed by a stop request gets no such event.
struct Ended {
  std::uint64_t stream = 0;
  std::string error;
  // Capturing the screen or the sound failed.
  bool capture = false;

  friend bool operator==(const Ended&, const Ended&) = default;
};

// The answer to a screenshot request; the PNG picture is the frame's payload, empty on failure.
struct Screenshot {
  std::uint64_t id = 0;
  std::optional<Capture> capture;
  std::optional<std::string> error;
  // Present only when text was asked for and recognised.
  std::optional<std::vector<Line>> text;

  friend bool operator==(const Screenshot&, const Screenshot&) = default;
};

struct InputChecked {
  std::uint64_t id = 0;
  Check check;

  friend bool operator==(const InputChecked&, const InputChecked&) = default;
};

// A reply that is the JSON value null reads back as none.
struct ComputerUse {
  std::uint64_t id = 0;
  std::optional<json::Value> reply;
  std::optional<std::string> error;

  friend bool operator==(const ComputerUse&, const ComputerUse&) = default;
};

// An owner's held keys and buttons were released; none in `owner`: those of every owner.
struct Released {
  std::optional<std::uint64_t> owner;
  // Key or button events with down false whose injection failed; still held.
  std::vector<vornalith::Input> remaining;

  friend bool operator==(const Released&, const Released&) = default;
};

}  // namespace event

using Event =
    std::variant<event::Display, event::Completed, event::Started, event::Clipboard,
                 event::ClipboardRead, event::Ready, event::Packet, event::Cursor, event::Ended,
                 event::Screenshot, event::InputChecked, event::ComputerUse, event::Released>;

}  // namespace vornalith::bridge

namespace vornalith {

template <>
struct json::Codec<bridge::event::Display> : json::Record<bridge::event::Display> {
  static constexpr std::string_view kExpecting = "struct variant Event::Display";
  static constexpr json::Field kFields[] = {
      json::field<&bridge::event::Display::screen>("screen"),
  };
};

template <>
struct json::Codec<bridge::event::Completed> : json::Record<bridge::event::Completed> {
  static constexpr std::string_view kExpecting = "struct variant Event::Completed";
  static constexpr json::Field kFields[] = {
      json::field<&bridge::event::Completed::id>("id"),
      json::field<&bridge::event::Completed::error>("error"),
      json::field<&bridge::event::Completed::failed>("failed",
                                                     json::kOmitWhenEmpty | json::kDefault),
  };
};

template <>
struct json::Codec<bridge::event::Started> : json::Record<bridge::event::Started> {
  static constexpr std::string_view kExpecting = "struct variant Event::Started";
  static constexpr json::Field kFields[] = {
      json::field<&bridge::event::Started::stream>("stream"),
  };
};

template <>
struct json::Codec<bridge::event::Clipboard> : json::Record<bridge::event::Clipboard> {
  static constexpr std::string_view kExpecting = "struct variant Event::Clipboard";
  static constexpr json::Field kFields[] = {
      json::field<&bridge::event::Clipboard::content>("content"),
  };
};

template <>
struct json::Codec<bridge::event::ClipboardRead> : json::Record<bridge::event::ClipboardRead> {
  static constexpr std::string_view kExpecting = "struct variant Event::ClipboardRead";
  static constexpr json::Field kFields[] = {
      json::field<&bridge::event::ClipboardRead::id>("id"),
      json::field<&bridge::event::ClipboardRead::content>("content"),
      json::field<&bridge::event::ClipboardRead::error>("error"),
  };
};

template <>
struct json::Codec<bridge::event::Ready> : json::Record<bridge::event::Ready> {
  static constexpr std::string_view kExpecting = "struct variant Event::Ready";
  static constexpr json::Field kFields[] = {
      json::field<&bridge::event::Ready::screen>("screen"),
      json::field<&bridge::event::Ready::encoders>("encoders"),
      json::field<&bridge::event::Ready::missing>("missing"),
  };
};

template <>
struct json::Codec<bridge::event::Packet> : json::Record<bridge::event::Packet> {
  static constexpr std::string_view kExpecting = "struct variant Event::Packet";
  static constexpr json::Field kFields[] = {
      json::field<&bridge::event::Packet::stream>("stream"),
      json::field<&bridge::event::Packet::pts>("pts"),
      json::field<&bridge::event::Packet::captured_at>("captured_at"),
      json::field<&bridge::event::Packet::keyframe>("keyframe"),
  };
};

template <>
struct json::Codec<bridge::event::Cursor> : json::Record<bridge::event::Cursor> {
  static constexpr std::string_view kExpecting = "struct variant Event::Cursor";
  static constexpr json::Field kFields[] = {
      json::field<&bridge::event::Cursor::stream>("stream"),
      json::field<&bridge::event::Cursor::cursor>("cursor"),
  };
};

template <>
struct json::Codec<bridge::event::Ended> : json::Record<bridge::event::Ended> {
  static constexpr std::string_view kExpecting = "struct variant Event::Ended";
  static constexpr json::Field kFields[] = {
      json::field<&bridge::event::Ended::stream>("stream"),
      json::field<&bridge::event::Ended::error>("error"),
      json::field<&bridge::event::Ended::capture>("capture", json::kDefault),
  };
};

template <>
struct json::Codec<bridge::event::Screenshot> : json::Record<bridge::event::Screenshot> {
  static constexpr std::string_view kExpecting = "struct variant Event::Screenshot";
  static constexpr json::Field kFields[] = {
      json::field<&bridge::event::Screenshot::id>("id"),
      json::field<&bridge::event::Screenshot::capture>("capture"),
      json::field<&bridge::event::Screenshot::error>("error", json::kOmitWhenAbsent),
      json::field<&bridge::event::Screenshot::text>("text", json::kOmitWhenAbsent),
  };
};

template <>
struct json::Codec<bridge::event::InputChecked> : json::Record<bridge::event::InputChecked> {
  static constexpr std::string_view kExpecting = "struct variant Event::InputChecked";
  static constexpr json::Field kFields[] = {
      json::field<&bridge::event::InputChecked::id>("id"),
      json::field<&bridge::event::InputChecked::check>("check"),
  };
};

template <>
struct json::Codec<bridge::event::ComputerUse> : json::Record<bridge::event::ComputerUse> {
  static constexpr std::string_view kExpecting = "struct variant Event::ComputerUse";
  static constexpr json::Field kFields[] = {
      json::field<&bridge::event::ComputerUse::id>("id"),
      json::field<&bridge::event::ComputerUse::reply>("reply", json::kOmitWhenAbsent),
      json::field<&bridge::event::ComputerUse::error>("error", json::kOmitWhenAbsent),
  };
};

template <>
struct json::Codec<bridge::event::Released> : json::Record<bridge::event::Released> {
  static constexpr std::string_view kExpecting = "struct variant Event::Released";
  static constexpr json::Field kFields[] = {
      json::field<&bridge::event::Released::owner>("owner"),
      json::field<&bridge::event::Released::remaining>("remaining",
                                                       json::kOmitWhenEmpty | json::kDefault),
  };
};

template <>
struct json::Codec<bridge::Event> : json::TaggedUnion<bridge::Event> {
  static constexpr std::string_view kExpecting = "internally tagged enum Event";
  static constexpr std::string_view kTag = "type";
  static constexpr std::string_view kNames[] = {
      "display", "completed", "started",    "clipboard",     "clipboard_read", "ready",    "packet",
      "cursor",  "ended",     "screenshot", "input_checked", "computer_use",   "released",
  };
};

}  // namespace vornalith
