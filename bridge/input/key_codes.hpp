// The vocabulary of key names and what each injection back end sends for them: a Linux input event
// code (Wayland), an X keycode (X11, keys addressed by position) or an X keysym (X11, keys
// addressed by meaning). Names match after lowering ASCII A to Z only; nothing is trimmed, and the
// aliases
// ("esc", "cmd", "ctrl", ...) are names of their own. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vornalith::bridge::input {

// The X keycode of a key of the physical key table (letters, digits, punctuation, keypad): its
// input event code plus 8. Named keys such as "enter" are not looked up here.
std::optional<std::uint8_t> physical(std::string_view name);

// The Linux input event code: the physical key table first, then the named keys.
std::optional<std::uint16_t> evdev(std::string_view name);

// The X keysym of a named key ("enter", "shift", "f1" to "f12" with a leniently read number, ...).
std::optional<std::uint32_t> key(std::string_view name);

}  // namespace vornalith::bridge::input
