#include "bridge/input/x11_input.hpp"

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "bridge/capture/linux/x11.hpp"
#include "bridge/input/keysyms.hpp"

namespace vornalith::bridge::input {

namespace {

constexpr std::uint32_t kNoSymbol = 0;
constexpr std::uint32_t kKeysymShiftL = 0xffe1;
// Before a spare keycode gets a new keysym, clients get this long after its last press to
// translate the presses they were sent with the old one: a client reads the keymap anew when
// told of the change, so one that reads its events late on a busy machine would otherwise see
// the new keysym. Only text that cycles through more unusual characters than there are spare
// keycodes waits for it.
constexpr auto kRebindPause = std::chrono::milliseconds(250);

std::string display_name() {
  const char* name = std::getenv("DISPLAY");
  return name ? name : "";
}

std::string connection_error(int code) {
  switch (code) {
    case XCB_CONN_ERROR:
      return "the connection to the X server failed";
    case XCB_CONN_CLOSED_EXT_NOTSUPPORTED:
      return "the X server lacks an extension";
    case XCB_CONN_CLOSED_MEM_INSUFFICIENT:
      return "out of memory for the X connection";
    case XCB_CONN_CLOSED_REQ_LEN_EXCEED:
      return "an X request was too long";
    case XCB_CONN_CLOSED_PARSE_ERR:
      return "the X display name is not valid";
    case XCB_CONN_CLOSED_INVALID_SCREEN:
      return "the X display has no such screen";
    default:
      return "the X connection closed (" + std::to_string(code) + ")";
  }
}

std::int16_t coordinate(std::int32_t v) {
  return static_cast<std::int16_t>(std::clamp<std::int32_t>(v, INT16_MIN, INT16_MAX));
}

}  // namespace

vornalith::Result<std::unique_ptr<X11Input>> X11Input::connect() {
  int screen = 0;
  xcb_connection_t* connection = vornalith::capture::linux::x11::connect_display(nullptr, &screen);
  if (int code = xcb_connection_has_error(connection)) {
    xcb_disconnect(connection);
    return Error("cannot open the X display \"" + display_name() + "\": " + connection_error(code));
  }
  const xcb_query_extension_reply_t* xtest = xcb_get_extension_data(connection, &xcb_test_id);
  if (!xtest || !xtest->present) {
    xcb_disconnect(connection);
    return Error("the X server has no XTEST extension");
  }
  std::unique_ptr<X11Input> input(new X11Input(connection, screen));
  if (input->root_ == 0) return Error("the X display has no screen " + std::to_string(screen));
  if (auto error = input->load_keymap()) return *error;
  return input;
}

X11Input::X11Input(xcb_connection_t* connection, int screen) : connection_(connection) {
  const xcb_setup_t* setup = xcb_get_setup(connection_);
  min_keycode_ = setup->min_keycode;
  max_keycode_ = setup->max_keycode;
  auto it = xcb_setup_roots_iterator(setup);
  for (int i = 0; it.rem && i < screen; ++i)
    xcb_screen_next(&it);
  if (it.rem) {
    root_ = it.data->root;
    width_ = it.data->width_in_pixels;
    height_ = it.data->height_in_pixels;
  }
}

X11Input::~X11Input() {
  // Keys this object left down would stay down for every client; let them go.
  for (std::uint8_t keycode : pressed_)
    fake(XCB_KEY_RELEASE, keycode);
  if (!pressed_.empty()) (void)sync();
  if (!typed_.empty()) {
    // The keymap goes back as it was, after the same pause that a rebinding leaves clients.
    std::this_thread::sleep_until(last_typed_ + kRebindPause);
    (void)restore_spares();
  }
  xcb_disconnect(connection_);
}

void X11Input::fake(std::uint8_t type, std::uint8_t detail, std::int16_t x, std::int16_t y) {
  xcb_test_fake_input(connection_, type, detail, XCB_CURRENT_TIME, root_, x, y, 0);
}

std::optional<Error> X11Input::sync() {
  xcb_generic_error_t* error = nullptr;
  free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), &error));
  const auto now = std::chrono::steady_clock::now();
  for (std::uint8_t keycode : unsynced_presses_)
    pressed_at_[keycode] = now;
  unsynced_presses_.clear();
  std::optional<Error> first;
  if (error) {
    first =
        Error("the X server refused a request (error " + std::to_string(error->error_code) + ")");
    free(error);
  }
  // Errors of requests sent without a reply arrive as events, in order; MappingNotify, which every
  // client gets, is the only real event on this connection.
  while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
    if (event->response_type == 0 && !first) {
      auto* e = reinterpret_cast<xcb_generic_error_t*>(event);
      first = Error("the X server refused input (error " + std::to_string(e->error_code) +
                    ", request " + std::to_string(e->major_code) + ")");
    }
    free(event);
  }
  if (int code = xcb_connection_has_error(connection_)) return Error(connection_error(code));
  return first;
}

std::optional<Error> X11Input::load_keymap() {
  const int count = max_keycode_ - min_keycode_ + 1;
  xcb_generic_error_t* error = nullptr;
  xcb_get_keyboard_mapping_reply_t* reply = xcb_get_keyboard_mapping_reply(
      connection_, xcb_get_keyboard_mapping(connection_, min_keycode_, count), &error);
  if (!reply) {
    free(error);
    if (int code = xcb_connection_has_error(connection_)) return Error(connection_error(code));
    return Error("cannot read the X keymap");
  }
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
  const int length = xcb_get_keyboard_mapping_keysyms_length(reply);
  per_keycode_ = reply->keysyms_per_keycode;
  keymap_.assign(syms, syms + length);
  free(reply);

  shift_keycode_.reset();
  for (int k = 0; per_keycode_ > 0 && k < count; ++k) {
    const std::uint32_t* row = &keymap_[static_cast<std::size_t>(k) * per_keycode_];
    const auto keycode = static_cast<std::uint8_t>(min_keycode_ + k);
    if (row[0] == kKeysymShiftL && !shift_keycode_) shift_keycode_ = keycode;
    const bool empty = std::all_of(row, row + per_keycode_, [](auto s) { return s == kNoSymbol; });
    auto binding = bound_.find(keycode);
    if (binding != bound_.end() && row[0] != binding->second.first) {
      // Someone else changed the keymap under our binding: the keycode is theirs now.
      bound_.erase(binding);
      spares_.erase(keycode);
    } else if (empty) {
      spares_.insert(keycode);
    }
  }
  return std::nullopt;
}

std::optional<X11Input::Key> X11Input::locate(std::uint32_t keysym, bool allow_shift) const {
  if (per_keycode_ == 0) return std::nullopt;
  for (const auto& [keycode, binding] : bound_)
    if (binding.first == keysym) return Key{keycode, false};
  const std::size_t count = keymap_.size() / per_keycode_;
  for (std::size_t k = 0; k < count; ++k)
    if (keymap_[k * per_keycode_] == keysym)
      return Key{static_cast<std::uint8_t>(min_keycode_ + k), false};
  if (allow_shift && shift_keycode_ && per_keycode_ > 1) {
    for (std::size_t k = 0; k < count; ++k)
      if (keymap_[k * per_keycode_ + 1] == keysym)
        return Key{static_cast<std::uint8_t>(min_keycode_ + k), true};
  }
  return std::nullopt;
}

std::size_t X11Input::spare_capacity() const {
  std::size_t free = 0;
  for (std::uint8_t keycode : spares_)
    if (!pressed_.count(keycode)) ++free;
  return free;
}

std::optional<Error> X11Input::bind(const std::vector<std::uint32_t>& wanted,
                                    std::set<std::uint8_t>* made) {
  if (per_keycode_ == 0) return Error("the X keymap has no keysyms");
  std::vector<std::pair<std::uint8_t, std::uint32_t>> changes;
  bool replaces = false;
  std::vector<std::uint8_t> replaced;
  std::set<std::uint8_t> taken;
  for (std::uint32_t keysym : wanted) {
    bool present = false;
    for (auto& [keycode, binding] : bound_) {
      if (binding.first == keysym) {
        binding.second = ++uses_;
        taken.insert(keycode);
        present = true;
      }
    }
    if (present) continue;
    // A never used spare first, else the least recently used binding that no key holds down and
    // that this call does not need.
    std::optional<std::uint8_t> pick;
    std::uint64_t oldest = UINT64_MAX;
    for (std::uint8_t keycode : spares_) {
      if (pressed_.count(keycode) || taken.count(keycode)) continue;
      auto binding = bound_.find(keycode);
      if (binding == bound_.end()) {
        pick = keycode;
        break;
      }
      if (binding->second.second < oldest) {
        oldest = binding->second.second;
        pick = keycode;
      }
    }
    if (!pick) return Error("no spare X keycode is left for keysym " + std::to_string(keysym));
    if (bound_.count(*pick)) {
      replaces = true;
      replaced.push_back(*pick);
    }
    bound_[*pick] = {keysym, ++uses_};
    taken.insert(*pick);
    if (made) made->insert(*pick);
    changes.emplace_back(*pick, keysym);
  }
  if (changes.empty()) return std::nullopt;
  if (replaces) {
    if (auto error = sync()) return error;
    std::chrono::steady_clock::time_point last_press;
    for (std::uint8_t keycode : replaced)
      if (auto at = pressed_at_.find(keycode); at != pressed_at_.end())
        last_press = std::max(last_press, at->second);
    std::this_thread::sleep_until(last_press + kRebindPause);
  }
  std::sort(changes.begin(), changes.end());
  for (const auto& [keycode, keysym] : changes) {
    const std::size_t at = static_cast<std::size_t>(keycode - min_keycode_) * per_keycode_;
    std::fill_n(keymap_.begin() + static_cast<std::ptrdiff_t>(at), per_keycode_, kNoSymbol);
    keymap_[at] = keysym;
    if (per_keycode_ > 1) keymap_[at + 1] = keysym;
  }
  std::vector<std::uint8_t> keycodes;
  for (const auto& change : changes)
    keycodes.push_back(change.first);
  write_rows(keycodes);
  return sync();
}

void X11Input::write_rows(const std::vector<std::uint8_t>& keycodes) {
  // One ChangeKeyboardMapping request covers consecutive keycodes, and each request makes the
  // server rebuild its keymap and tell every client: changes go out in as few ranges as there are
  // runs of spare keycodes among them. `keycodes` is sorted.
  std::size_t i = 0;
  while (i < keycodes.size()) {
    const std::uint8_t first = keycodes[i];
    std::uint8_t last = first;
    std::size_t j = i + 1;
    while (j < keycodes.size()) {
      bool spare_gap = true;
      for (int k = last + 1; k < keycodes[j]; ++k)
        if (!spares_.count(static_cast<std::uint8_t>(k))) spare_gap = false;
      if (!spare_gap) break;
      last = keycodes[j];
      ++j;
    }
    const std::size_t at = static_cast<std::size_t>(first - min_keycode_) * per_keycode_;
    xcb_change_keyboard_mapping(connection_, static_cast<std::uint8_t>(last - first + 1), first,
                                per_keycode_, keymap_.data() + at);
    i = j;
  }
}

std::optional<Error> X11Input::unbind(const std::set<std::uint8_t>& keycodes) {
  std::vector<std::uint8_t> empty;
  for (std::uint8_t keycode : keycodes) {
    auto binding = bound_.find(keycode);
    if (binding == bound_.end() || pressed_.count(keycode)) continue;
    bound_.erase(binding);
    const std::size_t at = static_cast<std::size_t>(keycode - min_keycode_) * per_keycode_;
    std::fill_n(keymap_.begin() + static_cast<std::ptrdiff_t>(at), per_keycode_, kNoSymbol);
    empty.push_back(keycode);
  }
  if (empty.empty()) return std::nullopt;
  write_rows(empty);
  return sync();
}

std::optional<Error> X11Input::move(std::int32_t x, std::int32_t y) {
  fake(XCB_MOTION_NOTIFY, 0, coordinate(x), coordinate(y));
  return sync();
}

std::optional<Error> X11Input::button(std::uint8_t button, bool down) {
  fake(down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, button);
  return sync();
}

std::vector<std::optional<Error>> X11Input::pointer_run(const std::vector<PointerStep>& steps) {
  std::vector<xcb_void_cookie_t> cookies;
  cookies.reserve(steps.size());
  for (const PointerStep& step : steps) {
    if (step.button == 0) {
      cookies.push_back(xcb_test_fake_input_checked(connection_, XCB_MOTION_NOTIFY, 0,
                                                    XCB_CURRENT_TIME, root_, coordinate(step.x),
                                                    coordinate(step.y), 0));
    } else {
      cookies.push_back(xcb_test_fake_input_checked(
          connection_, step.down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, step.button,
          XCB_CURRENT_TIME, root_, 0, 0, 0));
    }
  }
  // The first check makes the round trip: xcb follows the last request sent with one that has a
  // reply, and by its reply the server has answered every step; the other checks only look.
  std::vector<std::optional<Error>> refused(steps.size());
  for (std::size_t i = 0; i < cookies.size(); ++i) {
    if (xcb_generic_error_t* e = xcb_request_check(connection_, cookies[i])) {
      refused[i] = Error("the X server refused input (error " + std::to_string(e->error_code) +
                         ", request " + std::to_string(e->major_code) + ")");
      free(e);
    }
  }
  // Checked requests report their errors to the check, not as events: what is queued here is
  // MappingNotify, of no use to input.
  while (xcb_generic_event_t* event = xcb_poll_for_event(connection_))
    free(event);
  if (int code = xcb_connection_has_error(connection_)) {
    for (auto& step : refused)
      step = Error(connection_error(code));
  }
  return refused;
}

std::optional<Error> X11Input::click(std::uint8_t button, std::uint32_t times) {
  for (std::uint32_t i = 0; i < times; ++i) {
    fake(XCB_BUTTON_PRESS, button);
    fake(XCB_BUTTON_RELEASE, button);
  }
  return sync();
}

std::optional<Error> X11Input::keycode(std::uint8_t keycode, bool down) {
  fake(down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, keycode);
  if (down) {
    pressed_.insert(keycode);
    unsynced_presses_.insert(keycode);
  } else {
    pressed_.erase(keycode);
  }
  return sync();
}

std::optional<Error> X11Input::keysym(std::uint32_t keysym, bool down) {
  if (auto error = load_keymap()) return error;
  auto key = locate(keysym, false);
  if (!key) {
    if (auto error = bind({keysym})) return error;
    key = locate(keysym, false);
    if (!key) return Error("cannot bind keysym " + std::to_string(keysym));
  }
  return keycode(key->keycode, down);
}

void X11Input::press_typed(const Key& key) {
  if (key.shift) fake(XCB_KEY_PRESS, *shift_keycode_);
  fake(XCB_KEY_PRESS, key.keycode);
  unsynced_presses_.insert(key.keycode);
  fake(XCB_KEY_RELEASE, key.keycode);
  if (key.shift) fake(XCB_KEY_RELEASE, *shift_keycode_);
}

std::optional<Error> X11Input::type(std::string_view text) {
  const std::vector<std::uint32_t> syms = text_keysyms(text);
  if (syms.empty()) return std::nullopt;
  if (auto error = load_keymap()) return error;
  std::set<std::uint8_t> made;
  auto typed = type_keysyms(syms, made);
  typed_.insert(made.begin(), made.end());
  if (!typed_.empty()) last_typed_ = std::chrono::steady_clock::now();
  return typed;
}

std::optional<std::chrono::steady_clock::time_point> X11Input::restore_due() const {
  if (typed_.empty()) return std::nullopt;
  return last_typed_ + kSpareRestoreDelay;
}

std::optional<Error> X11Input::restore_spares() {
  if (auto error = load_keymap()) return error;
  std::set<std::uint8_t> keycodes;
  keycodes.swap(typed_);
  return unbind(keycodes);
}

std::optional<Error> X11Input::type_keysyms(const std::vector<std::uint32_t>& syms,
                                            std::set<std::uint8_t>& made) {
  // The text goes in runs whose keysyms that need a spare keycode fit into the spares at once.
  const std::size_t capacity = spare_capacity();
  std::size_t start = 0;
  while (start < syms.size()) {
    std::vector<std::uint32_t> wanted;
    std::size_t end = start;
    for (; end < syms.size(); ++end) {
      const std::uint32_t sym = syms[end];
      if (std::find(wanted.begin(), wanted.end(), sym) != wanted.end()) continue;
      bool in_keymap = false;
      if (auto key = locate(sym, true)) {
        // A bound spare counts as wanted so that this run does not replace it.
        in_keymap = !bound_.count(key->keycode);
      }
      if (in_keymap) continue;
      if (wanted.size() == capacity) break;
      wanted.push_back(sym);
    }
    if (end == start) {
      return Error("no spare X keycode is left for keysym " + std::to_string(syms[start]));
    }
    if (auto error = bind(wanted, &made)) return error;
    for (std::size_t i = start; i < end; ++i) {
      auto key = locate(syms[i], true);
      if (!key) return Error("cannot bind keysym " + std::to_string(syms[i]));
      press_typed(*key);
    }
    if (auto error = sync()) return error;
    start = end;
  }
  return std::nullopt;
}

vornalith::Result<std::pair<std::int32_t, std::int32_t>> X11Input::pointer() {
  xcb_generic_error_t* error = nullptr;
  xcb_query_pointer_reply_t* reply =
      xcb_query_pointer_reply(connection_, xcb_query_pointer(connection_, root_), &error);
  if (!reply) {
    free(error);
    if (int code = xcb_connection_has_error(connection_)) return Error(connection_error(code));
    return Error("cannot read the X pointer");
  }
  std::pair<std::int32_t, std::int32_t> position{reply->root_x, reply->root_y};
  free(reply);
  return position;
}

}  // namespace vornalith::bridge::input
