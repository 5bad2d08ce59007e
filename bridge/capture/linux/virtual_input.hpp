// Wayland virtual keyboard and pointer: input injected through the compositor's own protocols
// (wlr virtual pointer, virtual keyboard) when the portal session has no RemoteDesktop.
//
// `spawn` starts one virtual-input thread with its own Wayland connection, a virtual pointer tied
// to the shared output and a virtual keyboard carrying the desktop's keymap, and returns the queue
// that feeds it `Injection`s; each is answered on its own reply channel. The thread ends, and the
// compositor removes the devices, when the queue's last sender goes. `Compositor::connect` and
// `logical_size` may run on any thread, each over a connection of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bridge/input/injector.hpp"
#include "base/error.hpp"

struct wl_display;
struct wl_registry;
struct wl_output;
struct wl_seat;
struct wl_proxy;
struct wl_interface;
struct xkb_context;
struct xkb_keymap;
struct xkb_state;

namespace vornalith::bridge::virtual_input {

// Text is typed through temporary keyboards whose generated keymaps hold this many keys at most:
// keycodes from 9 up then end at 208, inside the keymap's declared range of 8 to 255.
inline constexpr std::size_t kTextChunk = 200;
// Around each temporary keyboard: before it appears, and after its keys, so the compositor and
// its clients have switched keymaps before keys arrive and have taken the keys before it goes.
inline constexpr auto kKeymapSettle = std::chrono::milliseconds(50);
// When our devices give the seat its first keyboard or pointer, clients learn of it and only then
// ask for their wl_keyboard or wl_pointer: events sent before that are lost to them. The devices
// wait this long for them after the seat has announced the new capability.
inline constexpr auto kNewCapabilitySettle = std::chrono::milliseconds(500);
// Round trips to wait for the seat to announce the devices' capabilities.
inline constexpr int kCapabilityRoundTrips = 20;

// What Wayland events update.
struct State {
  struct Output {
    std::string name;
    std::int32_t width = 0;
    std::int32_t height = 0;
  };
  std::vector<Output> outputs;
  bool keyboard = false;
  bool pointer = false;
  int keymap_fd = -1;
  std::uint32_t keymap_size = 0;
};

struct Global {
  std::uint32_t name = 0;
  std::string interface;
  std::uint32_t version = 0;
};

// One connection to the compositor, with its outputs' names and logical sizes.
class Compositor {
 public:
  // nullopt: the compositor offers no virtual input (both managers at the required versions).
  static vornalith::Result<std::optional<std::unique_ptr<Compositor>>> connect();
  ~Compositor();
  Compositor(const Compositor&) = delete;
  Compositor& operator=(const Compositor&) = delete;

  wl_display* display() const { return display_; }
  const std::vector<Global>& globals() const { return globals_; }
  const std::vector<wl_output*>& outputs() const { return outputs_; }
  State& state() { return *state_; }
  [[nodiscard]] std::optional<Error> roundtrip();
  // Binds the first global of that interface at `version`.
  void* bind(const char* interface, const wl_interface* type, std::uint32_t version);

 private:
  Compositor() = default;

  wl_display* display_ = nullptr;
  wl_registry* registry_ = nullptr;
  std::vector<Global> globals_;
  std::vector<wl_output*> outputs_;
  std::vector<wl_proxy*> xdg_outputs_;
  wl_proxy* xdg_output_manager_ = nullptr;
  // Listeners point at these, so they do not move.
  std::unique_ptr<State> state_ = std::make_unique<State>();
  struct OutputSlot {
    State* state;
    std::size_t index;
  };
  std::unique_ptr<OutputSlot[]> slots_;

  friend struct CompositorListeners;
};

// The devices of one virtual-input thread; used on that thread only.
class Devices {
 public:
  static vornalith::Result<std::unique_ptr<Devices>> create(std::optional<std::string> output,
                                                 std::uint32_t width, std::uint32_t height);
  ~Devices();
  Devices(const Devices&) = delete;
  Devices& operator=(const Devices&) = delete;

  [[nodiscard]] std::optional<Error> apply(const vornalith::Input& event);

 private:
  Devices() = default;

  [[nodiscard]] std::optional<Error> key(const vornalith::input::Key& key, std::uint32_t time);
  [[nodiscard]] std::optional<Error> text(std::string_view text, std::uint32_t time);
  void send_modifiers(wl_proxy* keyboard);

  std::unique_ptr<Compositor> compositor_;
  std::optional<std::string> output_name_;
  std::chrono::steady_clock::time_point created_;
  wl_seat* seat_ = nullptr;
  std::uint32_t seat_version_ = 0;
  wl_proxy* keyboard_manager_ = nullptr;
  wl_proxy* pointer_manager_ = nullptr;
  wl_proxy* pointer_ = nullptr;
  wl_proxy* keyboard_ = nullptr;
  xkb_context* xkb_ = nullptr;
  xkb_keymap* keymap_ = nullptr;
  xkb_state* xkb_state_ = nullptr;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
};

// Starts a virtual-input thread and waits until its devices exist or have failed.
vornalith::Result<input::WaylandQueue> spawn(std::optional<std::string> output, std::uint32_t width,
                                  std::uint32_t height);

// The logical size of the first output with that name, over a connection of its own.
std::optional<std::pair<std::uint32_t, std::uint32_t>> logical_size(const std::string& output);

// Hands a keymap (xkb v1 text) to a virtual keyboard through an anonymous memory file.
[[nodiscard]] std::optional<Error> upload(wl_proxy* keyboard, std::string_view keymap);

// The generated keymap of one chunk of text: one key per keysym of the sorted, distinct table.
std::string text_keymap(const std::vector<std::uint32_t>& table);

}  // namespace vornalith::bridge::virtual_input
