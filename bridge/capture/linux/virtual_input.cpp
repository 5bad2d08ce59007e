#include "bridge/capture/linux/virtual_input.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "bridge/capture/linux/virtual_input_protocols.hpp"
#include "bridge/input/key_codes.hpp"
#include "bridge/input/keysyms.hpp"
#include "proto/json/writer.hpp"

namespace vornalith::bridge::virtual_input {

namespace {

constexpr std::uint32_t kPointerManagerVersion = 2;
constexpr std::uint32_t kKeyboardManagerVersion = 1;
constexpr std::uint32_t kMinXdgOutputManager = 2;
constexpr std::uint32_t kMaxXdgOutputManager = 3;
constexpr std::uint32_t kMaxOutputVersion = 4;
constexpr std::uint32_t kMaxSeatVersion = 7;
// wl_keyboard.release exists from this seat version on.
constexpr std::uint32_t kSeatReleaseVersion = 3;
constexpr double kScrollStep = 15.0;
constexpr std::uint32_t kButtonLeft = 272;
constexpr std::uint32_t kButtonRight = 273;
constexpr std::uint32_t kButtonMiddle = 274;
constexpr char kKeymapFileName[] = "vornalith-keymap";

std::string system_error(int code) {
  return std::strerror(code);
}

std::optional<std::uint32_t> offered(const std::vector<Global>& globals, std::string_view name) {
  for (const Global& g : globals)
    if (g.interface == name) return g.version;
  return std::nullopt;
}

void on_global(void* data, wl_registry*, std::uint32_t name, const char* interface,
               std::uint32_t version) {
  static_cast<std::vector<Global>*>(data)->push_back(Global{name, interface, version});
}
void on_global_remove(void*, wl_registry*, std::uint32_t) {}
const wl_registry_listener kRegistryListener = {on_global, on_global_remove};

void on_capabilities(void* data, wl_seat*, std::uint32_t capabilities) {
  static_cast<State*>(data)->keyboard = (capabilities & WL_SEAT_CAPABILITY_KEYBOARD) != 0;
  static_cast<State*>(data)->pointer = (capabilities & WL_SEAT_CAPABILITY_POINTER) != 0;
}
void on_seat_name(void*, wl_seat*, const char*) {}
const wl_seat_listener kSeatListener = {on_capabilities, on_seat_name};

void on_keymap(void* data, wl_keyboard*, std::uint32_t format, std::int32_t fd,
               std::uint32_t size) {
  auto* state = static_cast<State*>(data);
  if (format != wire::kKeymapXkbV1) {
    close(fd);
    return;
  }
  if (state->keymap_fd >= 0) close(state->keymap_fd);
  state->keymap_fd = fd;
  state->keymap_size = size;
}
void on_enter(void*, wl_keyboard*, std::uint32_t, wl_surface*, wl_array*) {}
void on_leave(void*, wl_keyboard*, std::uint32_t, wl_surface*) {}
void on_key(void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {}
void on_modifiers(void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                  std::uint32_t) {}
void on_repeat_info(void*, wl_keyboard*, std::int32_t, std::int32_t) {}
const wl_keyboard_listener kKeyboardListener = {on_keymap, on_enter,     on_leave,
                                                on_key,    on_modifiers, on_repeat_info};

std::string quoted(std::string_view name) {
  std::string out;
  json::append_string(out, name);
  return out;
}

std::uint32_t clamp_to(std::int32_t v, std::uint32_t extent) {
  if (v < 0) return 0;
  const std::uint32_t top = extent == 0 ? 0 : extent - 1;
  return std::min(static_cast<std::uint32_t>(v), top);
}

}  // namespace

// The xdg-output events, with the slot of their output as data.
struct CompositorListeners {
  static void logical_position(void*, wl_proxy*, std::int32_t, std::int32_t) {}
  static void logical_size(void* data, wl_proxy*, std::int32_t width, std::int32_t height) {
    auto* slot = static_cast<Compositor::OutputSlot*>(data);
    slot->state->outputs[slot->index].width = width;
    slot->state->outputs[slot->index].height = height;
  }
  static void done(void*, wl_proxy*) {}
  static void name(void* data, wl_proxy*, const char* name) {
    auto* slot = static_cast<Compositor::OutputSlot*>(data);
    slot->state->outputs[slot->index].name = name;
  }
  static void description(void*, wl_proxy*, const char*) {}
  static constexpr wire::XdgOutputListener kXdgOutput = {logical_position, logical_size, done, name,
                                                         description};
};

vornalith::Result<std::optional<std::unique_ptr<Compositor>>> Compositor::connect() {
  using Found = std::optional<std::unique_ptr<Compositor>>;
  std::unique_ptr<Compositor> c(new Compositor());
  c->display_ = wl_display_connect(nullptr);
  if (!c->display_)
    return Error("cannot connect to the Wayland compositor: " + system_error(errno));
  c->registry_ = wl_display_get_registry(c->display_);
  wl_registry_add_listener(c->registry_, &kRegistryListener, &c->globals_);
  if (auto error = c->roundtrip()) return *error;

  const auto pointer = offered(c->globals_, wire::kVirtualPointerManagerName);
  const auto keyboard = offered(c->globals_, wire::kVirtualKeyboardManagerName);
  if (!pointer || *pointer < kPointerManagerVersion || !keyboard ||
      *keyboard < kKeyboardManagerVersion)
    return Found();

  for (const Global& g : c->globals_) {
    if (g.interface != wl_output_interface.name) continue;
    c->outputs_.push_back(static_cast<wl_output*>(wl_registry_bind(
        c->registry_, g.name, &wl_output_interface, std::min(g.version, kMaxOutputVersion))));
  }
  const auto xdg = offered(c->globals_, wire::kXdgOutputManagerName);
  if (!xdg || *xdg < kMinXdgOutputManager)
    return Error("the compositor has no xdg-output manager of version 2 or 3");
  c->xdg_output_manager_ = static_cast<wl_proxy*>(c->bind(
      wire::kXdgOutputManagerName, &wire::kXdgOutputManager, std::min(*xdg, kMaxXdgOutputManager)));
  c->state_->outputs.resize(c->outputs_.size());
  c->slots_ = std::make_unique<OutputSlot[]>(c->outputs_.size());
  for (std::size_t i = 0; i < c->outputs_.size(); ++i) {
    c->slots_[i] = OutputSlot{c->state_.get(), i};
    wl_proxy* xdg_output = wire::get_xdg_output(c->xdg_output_manager_, c->outputs_[i]);
    wl_proxy_add_listener(xdg_output,
                          reinterpret_cast<void (**)(void)>(const_cast<wire::XdgOutputListener*>(
                              &CompositorListeners::kXdgOutput)),
                          &c->slots_[i]);
    c->xdg_outputs_.push_back(xdg_output);
  }
  if (auto error = c->roundtrip()) return *error;
  return Found(std::move(c));
}

Compositor::~Compositor() {
  if (state_->keymap_fd >= 0) close(state_->keymap_fd);
  // Only our side of these objects goes: the compositor drops its side with the connection.
  for (wl_proxy* xdg_output : xdg_outputs_)
    wl_proxy_destroy(xdg_output);
  if (xdg_output_manager_) wl_proxy_destroy(xdg_output_manager_);
  for (wl_output* output : outputs_)
    wl_proxy_destroy(reinterpret_cast<wl_proxy*>(output));
  if (registry_) wl_proxy_destroy(reinterpret_cast<wl_proxy*>(registry_));
  if (display_) wl_display_disconnect(display_);
}

std::optional<Error> Compositor::roundtrip() {
  if (wl_display_roundtrip(display_) >= 0) return std::nullopt;
  const int code = wl_display_get_error(display_);
  return Error("Wayland dispatch failed: " + system_error(code ? code : errno));
}

void* Compositor::bind(const char* interface, const wl_interface* type, std::uint32_t version) {
  for (const Global& g : globals_)
    if (g.interface == interface) return wl_registry_bind(registry_, g.name, type, version);
  return nullptr;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> logical_size(const std::string& output) {
  auto connected = Compositor::connect();
  if (!connected || !connected.value()) return std::nullopt;
  const State& state = (*connected.value())->state();
  for (const State::Output& o : state.outputs) {
    if (o.name == output)
      return std::pair{static_cast<std::uint32_t>(std::max(o.width, 0)),
                       static_cast<std::uint32_t>(std::max(o.height, 0))};
  }
  return std::nullopt;
}

std::optional<Error> upload(wl_proxy* keyboard, std::string_view keymap) {
  const int fd = memfd_create(kKeymapFileName, MFD_CLOEXEC);
  if (fd < 0) return Error(system_error(errno)).context("create a keymap file");
  std::string text(keymap);
  text.push_back('\0');
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int code = errno;
      close(fd);
      return Error(system_error(code)).context("write a keymap file");
    }
    written += static_cast<std::size_t>(n);
  }
  wire::keyboard_keymap(keyboard, wire::kKeymapXkbV1, fd, static_cast<std::uint32_t>(text.size()));
  close(fd);
  return std::nullopt;
}

vornalith::Result<std::unique_ptr<Devices>> Devices::create(std::optional<std::string> output,
                                                 std::uint32_t width, std::uint32_t height) {
  auto connected = Compositor::connect();
  if (!connected) return connected.error();
  if (!connected.value()) return Error("the compositor takes no virtual input");
  std::unique_ptr<Devices> d(new Devices());
  d->compositor_ = std::move(*connected.value());
  Compositor& c = *d->compositor_;
  State& state = c.state();

  for (const Global& g : c.globals()) {
    if (g.interface != wl_seat_interface.name) continue;
    d->seat_version_ = std::min(g.version, kMaxSeatVersion);
    d->seat_ =
        static_cast<wl_seat*>(c.bind(wl_seat_interface.name, &wl_seat_interface, d->seat_version_));
    break;
  }
  if (!d->seat_) return Error("the compositor has no seat");
  wl_seat_add_listener(d->seat_, &kSeatListener, &state);
  if (auto error = c.roundtrip()) return *error;
  if (state.keyboard) {
    wl_keyboard* keyboard = wl_seat_get_keyboard(d->seat_);
    wl_keyboard_add_listener(keyboard, &kKeyboardListener, &state);
    if (auto error = c.roundtrip()) return *error;
    if (d->seat_version_ >= kSeatReleaseVersion) {
      wl_keyboard_release(keyboard);
    } else {
      wl_keyboard_destroy(keyboard);
    }
  }

  d->xkb_ = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  if (!d->xkb_) return Error("compile the desktop's keymap");
  if (state.keymap_fd >= 0) {
    void* map = mmap(nullptr, state.keymap_size, PROT_READ, MAP_PRIVATE, state.keymap_fd, 0);
    if (map == MAP_FAILED) return Error(system_error(errno)).context("read the desktop's keymap");
    // The compositor's text ends with a zero byte, which the size counts.
    const char* text = static_cast<const char*>(map);
    const std::size_t length = strnlen(text, state.keymap_size);
    d->keymap_ = xkb_keymap_new_from_buffer(d->xkb_, text, length, XKB_KEYMAP_FORMAT_TEXT_V1,
                                            XKB_KEYMAP_COMPILE_NO_FLAGS);
    munmap(map, state.keymap_size);
  } else {
    xkb_rule_names names{"", "", "", "", nullptr};
    d->keymap_ = xkb_keymap_new_from_names(d->xkb_, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
  }
  if (!d->keymap_) return Error("compile the desktop's keymap");

  wl_output* picked = nullptr;
  if (output) {
    for (std::size_t i = 0; i < state.outputs.size(); ++i) {
      if (state.outputs[i].name == *output) {
        picked = c.outputs()[i];
        break;
      }
    }
  }

  d->pointer_manager_ = static_cast<wl_proxy*>(c.bind(
      wire::kVirtualPointerManagerName, &wire::kVirtualPointerManager, kPointerManagerVersion));
  d->keyboard_manager_ = static_cast<wl_proxy*>(c.bind(
      wire::kVirtualKeyboardManagerName, &wire::kVirtualKeyboardManager, kKeyboardManagerVersion));
  d->keyboard_ = wire::create_virtual_keyboard(d->keyboard_manager_, d->seat_);
  char* desktop_keymap = xkb_keymap_get_as_string(d->keymap_, XKB_KEYMAP_FORMAT_TEXT_V1);
  if (!desktop_keymap) return Error("compile the desktop's keymap");
  auto uploaded = upload(d->keyboard_, desktop_keymap);
  free(desktop_keymap);
  if (uploaded) return *uploaded;
  if (wl_display_flush(c.display()) < 0)
    return Error("Wayland write failed: " + system_error(errno));

  const bool had_keyboard = state.keyboard;
  const bool had_pointer = state.pointer;
  d->pointer_ = wire::create_virtual_pointer_with_output(d->pointer_manager_, d->seat_, picked);
  for (int i = 0; i < kCapabilityRoundTrips && !(state.keyboard && state.pointer); ++i)
    if (auto error = c.roundtrip()) return *error;
  if (!had_keyboard || !had_pointer) std::this_thread::sleep_for(kNewCapabilitySettle);
  d->xkb_state_ = xkb_state_new(d->keymap_);
  if (!d->xkb_state_) return Error("compile the desktop's keymap");
  d->created_ = std::chrono::steady_clock::now();
  d->output_name_ = std::move(output);
  d->width_ = width;
  d->height_ = height;
  return d;
}

Devices::~Devices() {
  // The devices end with the connection; the compositor removes them then. A compositor that sees
  // the connection hang up drops the requests it has not read yet, such as the last releases of a
  // teardown: one round trip first has it take them.
  if (compositor_) (void)compositor_->roundtrip();
  for (wl_proxy* proxy : {pointer_, keyboard_, pointer_manager_, keyboard_manager_,
                          reinterpret_cast<wl_proxy*>(seat_)})
    if (proxy) wl_proxy_destroy(proxy);
  compositor_.reset();
  if (xkb_state_) xkb_state_unref(xkb_state_);
  if (keymap_) xkb_keymap_unref(keymap_);
  if (xkb_) xkb_context_unref(xkb_);
}

void Devices::send_modifiers(wl_proxy* keyboard) {
  wire::keyboard_modifiers(keyboard, xkb_state_serialize_mods(xkb_state_, XKB_STATE_MODS_DEPRESSED),
                           xkb_state_serialize_mods(xkb_state_, XKB_STATE_MODS_LATCHED),
                           xkb_state_serialize_mods(xkb_state_, XKB_STATE_MODS_LOCKED),
                           xkb_state_serialize_layout(xkb_state_, XKB_STATE_LAYOUT_EFFECTIVE));
}

std::optional<Error> Devices::key(const vornalith::input::Key& key, std::uint32_t time) {
  auto code = input::evdev(key.key);
  if (!code) return Error("unknown key " + virtual_input::quoted(key.key));
  wire::keyboard_key(keyboard_, time, *code, key.down ? 1 : 0);
  if (xkb_state_update_key(xkb_state_, *code + 8, key.down ? XKB_KEY_DOWN : XKB_KEY_UP) != 0)
    send_modifiers(keyboard_);
  return std::nullopt;
}

std::optional<Error> Devices::apply(const vornalith::Input& event) {
  Compositor& c = *compositor_;
  if (auto error = c.roundtrip()) return error;
  if (output_name_) {
    for (const State::Output& o : c.state().outputs) {
      if (o.name == *output_name_) {
        width_ = static_cast<std::uint32_t>(std::max(o.width, 0));
        height_ = static_cast<std::uint32_t>(std::max(o.height, 0));
        break;
      }
    }
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - created_);
  const auto time = static_cast<std::uint32_t>(elapsed.count());

  std::optional<Error> failed = std::visit(
      [&](const auto& e) -> std::optional<Error> {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, vornalith::input::Move>) {
          wire::pointer_motion_absolute(pointer_, time, clamp_to(e.x, width_),
                                        clamp_to(e.y, height_), width_, height_);
          wire::pointer_frame(pointer_);
        } else if constexpr (std::is_same_v<E, vornalith::input::Button>) {
          const std::uint32_t code = e.button == Button::kLeft    ? kButtonLeft
                                     : e.button == Button::kRight ? kButtonRight
                                                                  : kButtonMiddle;
          wire::pointer_button(pointer_, time, code, e.down ? 1 : 0);
          wire::pointer_frame(pointer_);
        } else if constexpr (std::is_same_v<E, vornalith::input::Scroll>) {
          if (e.dy != 0) {
            wire::pointer_axis_source(pointer_, wire::kAxisSourceWheel);
            wire::pointer_axis_discrete(pointer_, time, wire::kAxisVertical, e.dy * kScrollStep,
                                        e.dy);
          }
          if (e.dx != 0) {
            wire::pointer_axis_source(pointer_, wire::kAxisSourceWheel);
            wire::pointer_axis_discrete(pointer_, time, wire::kAxisHorizontal, e.dx * kScrollStep,
                                        e.dx);
          }
          wire::pointer_frame(pointer_);
        } else if constexpr (std::is_same_v<E, vornalith::input::Key>) {
          return key(e, time);
        } else {
          return text(e.text, time);
        }
        return std::nullopt;
      },
      event);
  if (failed) return failed;
  if (wl_display_flush(c.display()) < 0)
    return Error("Wayland write failed: " + system_error(errno));
  return std::nullopt;
}

std::string text_keymap(const std::vector<std::uint32_t>& table) {
  std::string out = "xkb_keymap {\nxkb_keycodes \"vornalith\" { minimum = 8; maximum = 255;\n";
  for (std::size_t j = 0; j < table.size(); ++j)
    out += "<K" + std::to_string(j) + "> = " + std::to_string(j + 9) + ";\n";
  out += "};\n";
  out += "xkb_types \"vornalith\" { include \"complete\" };\n";
  out += "xkb_compatibility \"vornalith\" { include \"complete\" };\n";
  out += "xkb_symbols \"vornalith\" {\n";
  char name[64];
  for (std::size_t j = 0; j < table.size(); ++j) {
    if (xkb_keysym_get_name(table[j], name, sizeof name) < 0) name[0] = '\0';
    out += "key <K" + std::to_string(j) + "> { [ " + name + " ] };\n";
  }
  out += "};\n};\n";
  return out;
}

std::optional<Error> Devices::text(std::string_view text, std::uint32_t time) {
  Compositor& c = *compositor_;
  const std::vector<std::uint32_t> syms = input::text_keysyms(text);
  for (std::size_t start = 0; start < syms.size(); start += kTextChunk) {
    const std::size_t end = std::min(syms.size(), start + kTextChunk);
    std::vector<std::uint32_t> table(syms.begin() + static_cast<std::ptrdiff_t>(start),
                                     syms.begin() + static_cast<std::ptrdiff_t>(end));
    std::sort(table.begin(), table.end());
    table.erase(std::unique(table.begin(), table.end()), table.end());

    if (auto error = c.roundtrip()) return error;
    std::this_thread::sleep_for(kKeymapSettle);
    wl_proxy* typist = wire::create_virtual_keyboard(keyboard_manager_, seat_);
    std::optional<Error> failed = upload(typist, text_keymap(table));
    if (!failed) {
      for (std::size_t i = start; i < end; ++i) {
        const auto j = static_cast<std::uint32_t>(
            std::lower_bound(table.begin(), table.end(), syms[i]) - table.begin());
        wire::keyboard_key(typist, time, j + 1, 1);
        wire::keyboard_key(typist, time, j + 1, 0);
      }
      failed = c.roundtrip();
      if (!failed) std::this_thread::sleep_for(kKeymapSettle);
    }
    wire::keyboard_destroy(typist);
    if (failed) return failed;
  }
  send_modifiers(keyboard_);
  return std::nullopt;
}

vornalith::Result<input::WaylandQueue> spawn(std::optional<std::string> output, std::uint32_t width,
                                  std::uint32_t height) {
  auto [sender, receiver] = bridge::thread_channel<input::Injection>(input::kInjectionCapacity);
  auto [report_tx, report_rx] = bridge::thread_channel<std::optional<Error>>(1);
  try {
    std::thread([output = std::move(output), width, height, report = std::move(report_tx),
                 requests = std::move(receiver)]() mutable {
      auto devices = Devices::create(std::move(output), width, height);
      if (!devices) {
        (void)report.try_send(std::optional<Error>(devices.error()));
        return;
      }
      (void)report.try_send(std::optional<Error>());
      while (auto injection = requests.recv()) {
        std::optional<Error> failed = devices.value()->apply(injection->input);
        input::InjectionReply reply;
        if (failed) reply.error = failed->joined();
        (void)injection->reply.try_send(std::move(reply));
      }
    }).detach();
  } catch (const std::system_error&) {
    return Error("failed to spawn thread");
  }
  auto report = report_rx.recv();
  if (!report) return Error("the input thread ended");
  if (*report) return **report;
  return std::move(sender);
}

}  // namespace vornalith::bridge::virtual_input
