// X11 input simulation through the XTEST extension: absolute pointer motion, pointer buttons, keys
// by keycode or by keysym, typing text, and reading the pointer back.
//
// Keysyms that no key of the current keymap produces are bound to spare keycodes (keycodes the
// keymap leaves empty). A client translates a key with the keymap it holds when it reads the
// event, so rebinding a keycode at once would let clients that lag behind read the new keysym for
// an old key press: a binding is only replaced when every spare keycode is taken, and then only
// after a pause that lets clients catch up. The spare keycodes that texts were typed through are
// emptied again once typing has paused for kSpareRestoreDelay (restore_spares, which the input
// thread calls when it is due), and when the object goes; a key pressed by keysym keeps its
// binding.
//
// One object per connection; not thread-safe (the input thread alone uses it). Every call blocks
// for at least one round trip to the X server.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

struct xcb_connection_t;

namespace vornalith::bridge::input {

// Typing that pauses this long is done: the spare keycodes it bound are emptied. Clients that
// read the key presses late would translate them with the emptied keymap, so it is well above
// the pause before a rebinding.
inline constexpr std::chrono::seconds kSpareRestoreDelay{1};

class X11Input {
 public:
  // Connects to the display named by DISPLAY. The error's message is the connection error.
  static vornalith::Result<std::unique_ptr<X11Input>> connect();
  ~X11Input();
  X11Input(const X11Input&) = delete;
  X11Input& operator=(const X11Input&) = delete;

  // Moves the pointer to (x, y) of the screen; the server clamps positions beyond its edges.
  [[nodiscard]] std::optional<Error> move(std::int32_t x, std::int32_t y);
  // X pointer button: 1 left, 2 middle, 3 right, 4 to 7 the wheel.
  [[nodiscard]] std::optional<Error> button(std::uint8_t button, bool down);
  // Press and release in one step, checked once.
  [[nodiscard]] std::optional<Error> click(std::uint8_t button, std::uint32_t times);

  // One event of a pointer run: a move to (x, y) when `button` is 0, else a press (`down`) or a
  // release of that X button.
  struct PointerStep {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint8_t button = 0;
    bool down = false;
  };
  // Sends the steps without waiting and checks them all with one round trip: each step's refusal
  // by the X server, if any. A broken connection fails every step.
  [[nodiscard]] std::vector<std::optional<Error>> pointer_run(
      const std::vector<PointerStep>& steps);
  [[nodiscard]] std::optional<Error> keycode(std::uint8_t keycode, bool down);
  [[nodiscard]] std::optional<Error> keysym(std::uint32_t keysym, bool down);
  // Each character pressed and released as its keysym (line feed as Return); characters without
  // a keysym are skipped.
  [[nodiscard]] std::optional<Error> type(std::string_view text);
  // When the spare keycodes that texts bound are to be emptied; none while texts bound none.
  std::optional<std::chrono::steady_clock::time_point> restore_due() const;
  // Empties them, but for keys held down.
  [[nodiscard]] std::optional<Error> restore_spares();

  vornalith::Result<std::pair<std::int32_t, std::int32_t>> pointer();
  std::pair<std::int32_t, std::int32_t> size() const { return {width_, height_}; }

 private:
  struct Key {
    std::uint8_t keycode = 0;
    bool shift = false;
  };

  X11Input(xcb_connection_t* connection, int screen);

  // Sends one fake event without waiting; errors surface at the next `sync`.
  void fake(std::uint8_t type, std::uint8_t detail, std::int16_t x = 0, std::int16_t y = 0);
  // One round trip; returns the first X error that arrived meanwhile, or a broken connection.
  [[nodiscard]] std::optional<Error> sync();
  [[nodiscard]] std::optional<Error> load_keymap();
  std::optional<Key> locate(std::uint32_t keysym, bool allow_shift) const;
  // Binds every keysym of `wanted` that is not bound yet to a spare keycode, in one request; the
  // keycodes it binds join `made`.
  [[nodiscard]] std::optional<Error> bind(const std::vector<std::uint32_t>& wanted,
                                          std::set<std::uint8_t>* made = nullptr);
  // Empties the bound keycodes of `keycodes` that no key holds down, at once.
  [[nodiscard]] std::optional<Error> unbind(const std::set<std::uint8_t>& keycodes);
  // Sends the keymap's rows of the sorted `keycodes` to the server.
  void write_rows(const std::vector<std::uint8_t>& keycodes);
  [[nodiscard]] std::optional<Error> type_keysyms(const std::vector<std::uint32_t>& syms,
                                                  std::set<std::uint8_t>& made);
  std::size_t spare_capacity() const;
  void press_typed(const Key& key);

  xcb_connection_t* connection_ = nullptr;
  std::uint32_t root_ = 0;
  std::int32_t width_ = 0;
  std::int32_t height_ = 0;
  std::uint8_t min_keycode_ = 8;
  std::uint8_t max_keycode_ = 255;
  // The core keymap: per_keycode_ keysyms for each keycode from min_keycode_.
  std::vector<std::uint32_t> keymap_;
  std::uint8_t per_keycode_ = 0;
  std::optional<std::uint8_t> shift_keycode_;
  // Keycodes that were empty when first seen, and what we bound to them, with a use counter for
  // replacing the least recently used binding.
  std::set<std::uint8_t> spares_;
  std::map<std::uint8_t, std::pair<std::uint32_t, std::uint64_t>> bound_;
  std::uint64_t uses_ = 0;
  // When the X server last had a press of each keycode typed or held, and the presses still in
  // the connection's buffer: they reach the server by the next sync.
  std::map<std::uint8_t, std::chrono::steady_clock::time_point> pressed_at_;
  std::set<std::uint8_t> unsynced_presses_;
  std::set<std::uint8_t> pressed_;
  // Spare keycodes that texts bound, and when the last text was typed.
  std::set<std::uint8_t> typed_;
  std::chrono::steady_clock::time_point last_typed_;
};

}  // namespace vornalith::bridge::input
