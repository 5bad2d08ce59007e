// Input events a controller asks a desktop to inject, mouse buttons, and the normalisation of key
// names for held-key bookkeeping. Plain values; no limits on list or text sizes here (their users
// set them).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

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

}  // namespace vornalith
