// The one message type of a session's "control" data channel: the agent's requests, each carrying
// one `Action`, and the desktop's replies, status, clipboard and cursor messages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "proto/bridge/records.hpp"
#include "proto/input.hpp"
#include "proto/json/codec.hpp"
#include "proto/json/value.hpp"
#include "proto/session_records.hpp"

namespace vornalith {

namespace action {

struct Input {
  std::vector<vornalith::Input> events;
  // The screen geometry the events were aimed at.
  std::optional<bridge::Screen> screen;
  // The events come from an agent: the last move is the agent's pointer position.
  bool agent = false;

  friend bool operator==(const Input&, const Input&) = default;
};

struct Clipboard {
  vornalith::Clipboard content;

  friend bool operator==(const Clipboard&, const Clipboard&) = default;
};

struct ReadClipboard {
  friend bool operator==(const ReadClipboard&, const ReadClipboard&) = default;
};

struct Describe {
  friend bool operator==(const Describe&, const Describe&) = default;
};

// The query is passed on as it came; the desktop validates it.
struct Accessibility {
  json::Value request;

  friend bool operator==(const Accessibility&, const Accessibility&) = default;
};

struct Open {
  std::string target;

  friend bool operator==(const Open&, const Open&) = default;
};

struct Screenshot {
  std::optional<bridge::Region> region;

  friend bool operator==(const Screenshot&, const Screenshot&) = default;
};

struct Text {
  std::optional<bridge::Region> region;
  bool image = false;

  friend bool operator==(const Text&, const Text&) = default;
};

struct Ping {
  friend bool operator==(const Ping&, const Ping&) = default;
};

struct Close {
  friend bool operator==(const Close&, const Close&) = default;
};

struct Stream {
  bool video = false;
  bool audio = false;

  friend bool operator==(const Stream&, const Stream&) = default;
};

struct Doctor {
  friend bool operator==(const Doctor&, const Doctor&) = default;
};

}  // namespace action

// The operation of a request. Its "op" tag and keys are merged into the request's object.
using Action =
    std::variant<action::Input, action::Clipboard, action::ReadClipboard, action::Describe,
                 action::Accessibility, action::Open, action::Screenshot, action::Text,
                 action::Ping, action::Close, action::Stream, Quality, action::Doctor>;

namespace control {

struct Request {
  // Chosen by the agent; the reply and the binary payload messages carry it back.
  std::uint64_t id = 0;
  Action action;

  friend bool operator==(const Request&, const Request&) = default;
};

struct Reply {
  std::uint64_t id = 0;
  bool ok = false;
  std::optional<std::string> error;
  // Payload bytes that follow in binary messages.
  std::uint64_t bytes = 0;
  std::optional<bridge::Capture> capture;

  friend bool operator==(const Reply&, const Reply&) = default;
};

// Written with "cursor":null when none: the video draws the pointer.
struct Cursor {
  std::optional<vornalith::Cursor> cursor;

  friend bool operator==(const Cursor&, const Cursor&) = default;
};

}  // namespace control

using Control = std::variant<control::Request, Clipboard, control::Reply, Status, control::Cursor>;

template <>
struct json::Codec<action::Input> : json::Record<action::Input> {
  static constexpr std::string_view kExpecting = "struct variant Action::Input";
  static constexpr json::Field kFields[] = {
      json::field<&action::Input::events>("events"),
      json::field<&action::Input::screen>("screen", json::kOmitWhenAbsent | json::kDefault),
      json::field<&action::Input::agent>("agent", json::kDefault),
  };
  // "agent" is written only when true.
  static void write_fields(json::Writer& w, const action::Input& v) {
    json::write_record_fields(w, &v, json::RecordInfo{kExpecting, std::span(kFields).first(2)});
    if (v.agent) {
      w.key(kFields[2].key);
      w.boolean(true);
    }
  }
  static void write(json::Writer& w, const action::Input& v) {
    w.begin_object();
    write_fields(w, v);
    w.end_object();
  }
};

template <>
struct json::Codec<action::Clipboard> : json::Record<action::Clipboard> {
  static constexpr std::string_view kExpecting = "struct variant Action::Clipboard";
  static constexpr json::Field kFields[] = {
      json::field<&action::Clipboard::content>("content"),
  };
};

template <>
struct json::Codec<action::Accessibility> : json::Record<action::Accessibility> {
  static constexpr std::string_view kExpecting = "struct variant Action::Accessibility";
  static constexpr json::Field kFields[] = {
      json::field<&action::Accessibility::request>("request"),
  };
};

template <>
struct json::Codec<action::Open> : json::Record<action::Open> {
  static constexpr std::string_view kExpecting = "struct variant Action::Open";
  static constexpr json::Field kFields[] = {
      json::field<&action::Open::target>("target"),
  };
};

template <>
struct json::Codec<action::Screenshot> : json::Record<action::Screenshot> {
  static constexpr std::string_view kExpecting = "struct variant Action::Screenshot";
  static constexpr json::Field kFields[] = {
      json::field<&action::Screenshot::region>("region", json::kOmitWhenAbsent | json::kDefault),
  };
};

template <>
struct json::Codec<action::Text> : json::Record<action::Text> {
  static constexpr std::string_view kExpecting = "struct variant Action::Text";
  static constexpr json::Field kFields[] = {
      json::field<&action::Text::region>("region", json::kOmitWhenAbsent | json::kDefault),
      json::field<&action::Text::image>("image", json::kDefault),
  };
};

template <>
struct json::Codec<action::Stream> : json::Record<action::Stream> {
  static constexpr std::string_view kExpecting = "struct variant Action::Stream";
  static constexpr json::Field kFields[] = {
      json::field<&action::Stream::video>("video"),
      json::field<&action::Stream::audio>("audio"),
  };
};

template <>
struct json::Codec<Action> : json::TaggedUnion<Action> {
  static constexpr std::string_view kExpecting = "internally tagged enum Action";
  static constexpr std::string_view kTag = "op";
  static constexpr std::string_view kNames[] = {
      "input", "clipboard", "read_clipboard", "describe", "accessibility", "open",  "screenshot",
      "text",  "ping",      "close",          "stream",   "quality",       "doctor"};
};

// A request's object holds "id" and then the merged "op" and keys of its `Action`.
template <>
struct json::Codec<control::Request> {
  static constexpr std::string_view kExpecting = "struct variant Control::Request";
  static bool read(json::Source& s, control::Request& v);
  static void write_fields(json::Writer& w, const control::Request& v) {
    w.key("id");
    w.u64(v.id);
    json::Codec<Action>::write_fields(w, v.action);
  }
};

template <>
struct json::Codec<control::Reply> : json::Record<control::Reply> {
  static constexpr std::string_view kExpecting = "struct variant Control::Reply";
  static constexpr json::Field kFields[] = {
      json::field<&control::Reply::id>("id"),
      json::field<&control::Reply::ok>("ok"),
      json::field<&control::Reply::error>("error", json::kOmitWhenAbsent | json::kDefault),
      json::field<&control::Reply::bytes>("bytes", json::kDefault),
      json::field<&control::Reply::capture>("capture", json::kOmitWhenAbsent | json::kDefault),
  };
};

template <>
struct json::Codec<control::Cursor> : json::Record<control::Cursor> {
  static constexpr std::string_view kExpecting = "struct variant Control::Cursor";
  static constexpr json::Field kFields[] = {
      json::field<&control::Cursor::cursor>("cursor"),
  };
};

template <>
struct json::Codec<Control> : json::TaggedUnion<Control> {
  static constexpr std::string_view kExpecting = "internally tagged enum Control";
  static constexpr std::string_view kTag = "type";
  static constexpr std::string_view kNames[] = {"request", "clipboard", "reply", "status",
                                                "cursor"};
};

}  // namespace vornalith
