#include "bridge/capture/linux/virtual_input_protocols.hpp"

namespace vornalith::bridge::virtual_input::wire {

namespace {

// Argument types of each message, one entry per argument: the interface of object and new_id
// arguments, null for the others.
const wl_interface* kNone[] = {nullptr, nullptr, nullptr, nullptr, nullptr};
const wl_interface* kCreateKeyboardTypes[] = {&wl_seat_interface, &kVirtualKeyboard};
const wl_interface* kCreatePointerTypes[] = {&wl_seat_interface, &kVirtualPointer};
const wl_interface* kCreatePointerWithOutputTypes[] = {&wl_seat_interface, &wl_output_interface,
                                                       &kVirtualPointer};
const wl_interface* kGetXdgOutputTypes[] = {&kXdgOutput, &wl_output_interface};

const wl_message kVirtualKeyboardManagerRequests[] = {
    {"create_virtual_keyboard", "on", kCreateKeyboardTypes},
};

// Opcodes in the order of this table.
enum KeyboardRequest : std::uint32_t { kKeymap, kKey, kModifiers, kKeyboardDestroy };
const wl_message kVirtualKeyboardRequests[] = {
    {"keymap", "uhu", kNone},
    {"key", "uuu", kNone},
    {"modifiers", "uuuu", kNone},
    {"destroy", "", kNone},
};

enum PointerManagerRequest : std::uint32_t {
  kCreatePointer,
  kPointerManagerDestroy,
  kCreatePointerWithOutput
};
const wl_message kVirtualPointerManagerRequests[] = {
    {"create_virtual_pointer", "?on", kCreatePointerTypes},
    {"destroy", "", kNone},
    {"create_virtual_pointer_with_output", "2?o?on", kCreatePointerWithOutputTypes},
};

enum PointerRequest : std::uint32_t {
  kMotion,
  kMotionAbsolute,
  kButton,
  kAxis,
  kFrame,
  kAxisSource,
  kAxisStop,
  kAxisDiscrete,
  kPointerDestroy
};
const wl_message kVirtualPointerRequests[] = {
    {"motion", "uff", kNone},   {"motion_absolute", "uuuuu", kNone},
    {"button", "uuu", kNone},   {"axis", "uuf", kNone},
    {"frame", "", kNone},       {"axis_source", "u", kNone},
    {"axis_stop", "uu", kNone}, {"axis_discrete", "uufi", kNone},
    {"destroy", "", kNone},
};

enum XdgOutputManagerRequest : std::uint32_t { kXdgOutputManagerDestroy, kGetXdgOutput };
const wl_message kXdgOutputManagerRequests[] = {
    {"destroy", "", kNone},
    {"get_xdg_output", "no", kGetXdgOutputTypes},
};

const wl_message kXdgOutputRequests[] = {
    {"destroy", "", kNone},
};
const wl_message kXdgOutputEvents[] = {
    {"logical_position", "ii", kNone},
    {"logical_size", "ii", kNone},
    {"done", "", kNone},
    {"name", "2s", kNone},
    {"description", "2s", kNone},
};

}  // namespace

const wl_interface kVirtualKeyboardManager = {kVirtualKeyboardManagerName,     1, 1,
                                              kVirtualKeyboardManagerRequests, 0, nullptr};
const wl_interface kVirtualKeyboard = {"zwp_virtual_keyboard_v1", 1, 4,
                                       kVirtualKeyboardRequests,  0, nullptr};
const wl_interface kVirtualPointerManager = {kVirtualPointerManagerName,     2, 3,
                                             kVirtualPointerManagerRequests, 0, nullptr};
const wl_interface kVirtualPointer = {"zwlr_virtual_pointer_v1", 2, 9,
                                      kVirtualPointerRequests,   0, nullptr};
const wl_interface kXdgOutputManager = {kXdgOutputManagerName,     3, 2,
                                        kXdgOutputManagerRequests, 0, nullptr};
const wl_interface kXdgOutput = {"zxdg_output_v1", 3, 1, kXdgOutputRequests, 5, kXdgOutputEvents};

wl_proxy* create_virtual_keyboard(wl_proxy* manager, wl_seat* seat) {
  return wl_proxy_marshal_flags(manager, 0, &kVirtualKeyboard, wl_proxy_get_version(manager), 0,
                                seat, nullptr);
}

void keyboard_keymap(wl_proxy* keyboard, std::uint32_t format, std::int32_t fd,
                     std::uint32_t size) {
  wl_proxy_marshal_flags(keyboard, kKeymap, nullptr, wl_proxy_get_version(keyboard), 0, format, fd,
                         size);
}

void keyboard_key(wl_proxy* keyboard, std::uint32_t time, std::uint32_t key, std::uint32_t state) {
  wl_proxy_marshal_flags(keyboard, kKey, nullptr, wl_proxy_get_version(keyboard), 0, time, key,
                         state);
}

void keyboard_modifiers(wl_proxy* keyboard, std::uint32_t depressed, std::uint32_t latched,
                        std::uint32_t locked, std::uint32_t group) {
  wl_proxy_marshal_flags(keyboard, kModifiers, nullptr, wl_proxy_get_version(keyboard), 0,
                         depressed, latched, locked, group);
}

void keyboard_destroy(wl_proxy* keyboard) {
  wl_proxy_marshal_flags(keyboard, kKeyboardDestroy, nullptr, wl_proxy_get_version(keyboard),
                         WL_MARSHAL_FLAG_DESTROY);
}

wl_proxy* create_virtual_pointer_with_output(wl_proxy* manager, wl_seat* seat, wl_output* output) {
  return wl_proxy_marshal_flags(manager, kCreatePointerWithOutput, &kVirtualPointer,
                                wl_proxy_get_version(manager), 0, seat, output, nullptr);
}

void pointer_motion_absolute(wl_proxy* pointer, std::uint32_t time, std::uint32_t x,
                             std::uint32_t y, std::uint32_t x_extent, std::uint32_t y_extent) {
  wl_proxy_marshal_flags(pointer, kMotionAbsolute, nullptr, wl_proxy_get_version(pointer), 0, time,
                         x, y, x_extent, y_extent);
}

void pointer_button(wl_proxy* pointer, std::uint32_t time, std::uint32_t button,
                    std::uint32_t state) {
  wl_proxy_marshal_flags(pointer, kButton, nullptr, wl_proxy_get_version(pointer), 0, time, button,
                         state);
}

void pointer_frame(wl_proxy* pointer) {
  wl_proxy_marshal_flags(pointer, kFrame, nullptr, wl_proxy_get_version(pointer), 0);
}

void pointer_axis_source(wl_proxy* pointer, std::uint32_t source) {
  wl_proxy_marshal_flags(pointer, kAxisSource, nullptr, wl_proxy_get_version(pointer), 0, source);
}

void pointer_axis_discrete(wl_proxy* pointer, std::uint32_t time, std::uint32_t axis, double value,
                           std::int32_t discrete) {
  wl_proxy_marshal_flags(pointer, kAxisDiscrete, nullptr, wl_proxy_get_version(pointer), 0, time,
                         axis, wl_fixed_from_double(value), discrete);
}

wl_proxy* get_xdg_output(wl_proxy* manager, wl_output* output) {
  return wl_proxy_marshal_flags(manager, kGetXdgOutput, &kXdgOutput, wl_proxy_get_version(manager),
                                0, nullptr, output);
}

}  // namespace vornalith::bridge::virtual_input::wire
