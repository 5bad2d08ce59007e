// Client side of the Wayland protocols that virtual input needs beyond the core: the virtual
// keyboard (zwp_virtual_keyboard_manager_v1 1, zwp_virtual_keyboard_v1), the wlr virtual pointer
// (zwlr_virtual_pointer_manager_v1 2, zwlr_virtual_pointer_v1) and xdg-output
// (zxdg_output_manager_v1 up to 3, zxdg_output_v1). The interface tables are written out here from
// the protocols' message lists; the request helpers marshal one request each.
#pragma once

#include <wayland-client-core.h>
#include <wayland-client-protocol.h>

#include <cstdint>

namespace vornalith::bridge::virtual_input::wire {

extern const wl_interface kVirtualKeyboardManager;
extern const wl_interface kVirtualKeyboard;
extern const wl_interface kVirtualPointerManager;
extern const wl_interface kVirtualPointer;
extern const wl_interface kXdgOutputManager;
extern const wl_interface kXdgOutput;

inline constexpr char kVirtualKeyboardManagerName[] = "zwp_virtual_keyboard_manager_v1";
inline constexpr char kVirtualPointerManagerName[] = "zwlr_virtual_pointer_manager_v1";
inline constexpr char kXdgOutputManagerName[] = "zxdg_output_manager_v1";

// Keymap format of zwp_virtual_keyboard_v1.keymap and wl_keyboard.keymap.
inline constexpr std::uint32_t kKeymapXkbV1 = 1;
inline constexpr std::uint32_t kAxisVertical = 0;
inline constexpr std::uint32_t kAxisHorizontal = 1;
inline constexpr std::uint32_t kAxisSourceWheel = 0;

struct XdgOutputListener {
  void (*logical_position)(void* data, wl_proxy* output, std::int32_t x, std::int32_t y);
  void (*logical_size)(void* data, wl_proxy* output, std::int32_t width, std::int32_t height);
  void (*done)(void* data, wl_proxy* output);
  void (*name)(void* data, wl_proxy* output, const char* name);
  void (*description)(void* data, wl_proxy* output, const char* description);
};

wl_proxy* create_virtual_keyboard(wl_proxy* manager, wl_seat* seat);
void keyboard_keymap(wl_proxy* keyboard, std::uint32_t format, std::int32_t fd, std::uint32_t size);
void keyboard_key(wl_proxy* keyboard, std::uint32_t time, std::uint32_t key, std::uint32_t state);
void keyboard_modifiers(wl_proxy* keyboard, std::uint32_t depressed, std::uint32_t latched,
                        std::uint32_t locked, std::uint32_t group);
void keyboard_destroy(wl_proxy* keyboard);

wl_proxy* create_virtual_pointer_with_output(wl_proxy* manager, wl_seat* seat, wl_output* output);
void pointer_motion_absolute(wl_proxy* pointer, std::uint32_t time, std::uint32_t x,
                             std::uint32_t y, std::uint32_t x_extent, std::uint32_t y_extent);
void pointer_button(wl_proxy* pointer, std::uint32_t time, std::uint32_t button,
                    std::uint32_t state);
void pointer_frame(wl_proxy* pointer);
void pointer_axis_source(wl_proxy* pointer, std::uint32_t source);
void pointer_axis_discrete(wl_proxy* pointer, std::uint32_t time, std::uint32_t axis, double value,
                           std::int32_t discrete);

wl_proxy* get_xdg_output(wl_proxy* manager, wl_output* output);

}  // namespace vornalith::bridge::virtual_input::wire
