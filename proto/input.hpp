// Input events a controller asks a desktop to inject, mouse buttons, and the normalisation of key
// names for held-key bookkeeping. Plain values; no limits on list or text sizes here (their users
// set them).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "proto/json/codec.hpp"

namespace vornalith {

enum class Button : std::uint8_t { kLeft, kMiddle, kRight };

namespace input {

// Moves the pointer to an absolute position in the screen's logical coordinates.
struct Move {
  std::int32_t x = 0;
  std::int32_t y = 0;

  friend bool operator==(const Move&, const Move&) = default;
};

struct Button {
  vornalith::Button button = vornalith::Button::kLeft;
  bool down = false;

  friend bool operator==(const Button&, const Button&) = default;
};

// Wheel steps; 0 means none.
struct Scroll {
  std::int32_t dx = 0;
  std::int32_t dy = 0;

  friend bool operator==(const Scroll&, const Scroll&) = default;
};

// `key` travels exactly as the controller wrote it; bookkeeping passes it through `key_name`.
struct Key {
  std::string key;
  bool down = false;

  friend bool operator==(const Key&, const Key&) = default;
};

struct Text {
  std::string text;

  friend bool operator==(const Text&, const Text&) = default;
};

}  // namespace input

// One pointer, keyboard or text event; lists of them are applied in order.
using Input = std::variant<input::Move, input::Button, input::Scroll, input::Key, input::Text>;

// The held-key form of a key name: ASCII capitals lowered (every other byte kept), then the whole
// names "esc", "cmd", "ctrl", "super", "return" and "option" replaced by "escape", "meta",
// "control", "meta", "enter" and "alt".
std::string key_name(std::string_view name);

template <>
struct json::Codec<Button> : json::UnitEnum<Button> {
  static constexpr std::string_view kNames[] = {"left", "middle", "right"};
};

template <>
struct json::Codec<input::Move> : json::Record<input::Move> {
  static constexpr std::string_view kExpecting = "struct variant Input::Move";
  static constexpr json::Field kFields[] = {
      json::field<&input::Move::x>("x"),
      json::field<&input::Move::y>("y"),
  };
};

template <>
struct json::Codec<input::Button> : json::Record<input::Button> {
  static constexpr std::string_view kExpecting = "struct variant Input::Button";
  static constexpr json::Field kFields[] = {
      json::field<&input::Button::button>("button"),
      json::field<&input::Button::down>("down"),
  };
};

template <>
struct json::Codec<input::Scroll> : json::Record<input::Scroll> {
  static constexpr std::string_view kExpecting = "struct variant Input::Scroll";
  static constexpr json::Field kFields[] = {
      json::field<&input::Scroll::dx>("dx"),
      json::field<&input::Scroll::dy>("dy"),
  };
};

template <>
struct json::Codec<input::Key> : json::Record<input::Key> {
  static constexpr std::string_view kExpecting = "struct variant Input::Key";
  static constexpr json::Field kFields[] = {
      json::field<&input::Key::key>("key"),
      json::field<&input::Key::down>("down"),
  };
};

template <>
struct json::Codec<input::Text> : json::Record<input::Text> {
  static constexpr std::string_view kExpecting = "struct variant Input::Text";
  static constexpr json::Field kFields[] = {
      json::field<&input::Text::text>("text"),
  };
};

template <>
struct json::Codec<Input> : json::TaggedUnion<Input> {
  static constexpr std::string_view kExpecting = "internally tagged enum Input";
  static constexpr std::string_view kTag = "type";
  static constexpr std::string_view kNames[] = {"move", "button", "scroll", "key", "text"};
};

}  // namespace vornalith
