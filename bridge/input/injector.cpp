#include "bridge/input/injector.hpp"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "bridge/input/key_codes.hpp"
#include "proto/json/writer.hpp"

namespace vornalith::bridge::input {

namespace {

// How long the pointer stays moved in the X11 check before it is read back.
constexpr auto kCheckSettle = std::chrono::milliseconds(100);

constexpr std::uint8_t kWheelUp = 4;
constexpr std::uint8_t kWheelDown = 5;
constexpr std::uint8_t kWheelLeft = 6;
constexpr std::uint8_t kWheelRight = 7;

bool on_wayland() {
  return std::getenv("WAYLAND_DISPLAY") != nullptr;
}

std::uint8_t x_button(Button button) {
  switch (button) {
    case Button::kLeft:
      return 1;
    case Button::kMiddle:
      return 2;
    case Button::kRight:
      return 3;
  }
  return 1;
}

std::uint32_t magnitude(std::int32_t v) {
  return v < 0 ? static_cast<std::uint32_t>(-static_cast<std::int64_t>(v))
               : static_cast<std::uint32_t>(v);
}

std::string quoted(std::string_view name) {
  std::string out;
  json::append_string(out, name);
  return out;
}

Injected plain(std::optional<Error> error) {
  if (error) return InjectError::plain(std::move(*error));
  return std::nullopt;
}

Injected inject_x11(X11Input& x11, const vornalith::Input& event) {
  return std::visit(
      [&](const auto& e) -> Injected {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, vornalith::input::Move>) {
          return plain(x11.move(e.x, e.y));
        } else if constexpr (std::is_same_v<E, vornalith::input::Button>) {
          return plain(x11.button(x_button(e.button), e.down));
        } else if constexpr (std::is_same_v<E, vornalith::input::Scroll>) {
          if (e.dx != 0) {
            if (auto error = x11.click(e.dx > 0 ? kWheelRight : kWheelLeft, magnitude(e.dx)))
              return plain(std::move(error));
          }
          if (e.dy != 0) {
            if (auto error = x11.click(e.dy > 0 ? kWheelDown : kWheelUp, magnitude(e.dy)))
              return plain(std::move(error));
          }
          return std::nullopt;
        } else if constexpr (std::is_same_v<E, vornalith::input::Key>) {
          if (auto keycode = physical(e.key)) return plain(x11.keycode(*keycode, e.down));
          if (auto sym = key(e.key)) return plain(x11.keysym(*sym, e.down));
          return InjectError::plain(Error("unknown key " + input::quoted(e.key)));
        } else {
          return plain(x11.type(e.text));
        }
      },
      event);
}

Injected inject_wayland(Backend& backend, const vornalith::Input& event) {
  if (const auto* k = std::get_if<vornalith::input::Key>(&event)) {
    if (!evdev(k->key)) return InjectError::plain(Error("unknown key"));
  }
  auto [reply, answer] = thread_channel<InjectionReply>(1);
  auto& queue = std::get<WaylandQueue>(backend);
  if (!queue.send(Injection{event, std::move(reply)})) {
    const std::string gone = "the screen is no longer shared; view it again to share it";
    backend = Error(gone);
    return InjectError::plain(Error(gone));
  }
  auto outcome = answer.recv();
  if (!outcome) return InjectError::unknown("receiving on a closed channel");
  if (outcome->error) return InjectError::unknown(std::move(*outcome->error));
  return std::nullopt;
}

Injected inject_test(const Platform& platform, const vornalith::Input& event) {
  if (const auto* m = std::get_if<vornalith::input::Move>(&event)) {
    if (platform.test_pointer) platform.test_pointer(m->x, m->y);
  } else if (const auto* s = std::get_if<vornalith::input::Scroll>(&event)) {
    if (platform.test_scroll) return plain(platform.test_scroll(s->dy));
  } else if (const auto* k = std::get_if<vornalith::input::Key>(&event)) {
    if (!physical(k->key) && !key(k->key)) return InjectError::plain(Error("unknown key"));
  }
  return std::nullopt;
}

Check check_x11(X11Input& x11) {
  auto before = x11.pointer();
  if (!before) return Check::failed(before.error().joined());
  const auto [x, y] = before.value();
  const auto [width, height] = x11.size();
  (void)height;
  if (auto error = x11.move(x + 1 < width ? x + 1 : x - 1, y))
    return Check::failed(error->joined());
  std::this_thread::sleep_for(kCheckSettle);
  auto after = x11.pointer();
  if (!after) return Check::failed(after.error().joined());
  if (auto error = x11.move(x, y)) return Check::failed(error->joined());
  if (after.value() != before.value())
    return Check{Outcome::kOk, "moved the pointer and read it back"};
  return Check::failed("the pointer did not move; the OS dropped the input");
}

}  // namespace

OperationError InjectError::operation() const {
  if (outcome) return OperationError{*outcome, error.message()};
  return OperationError{OperationError::Outcome::kRejected, error.joined()};
}

Backend injector(const Platform& platform) {
  if (platform.test_source) return TestBackend{};
  if (on_wayland()) {
    if (!platform.wayland_input) return Error("the screen is not shared; view it to share it");
    auto queue = platform.wayland_input();
    if (!queue) return queue.error();
    return std::move(queue).value();
  }
  auto x11 = X11Input::connect();
  if (!x11) return x11.error();
  return std::move(x11).value();
}

void reattach(Backend& backend, const Platform& platform) {
  if (!std::holds_alternative<Error>(backend) || platform.test_source || !on_wayland()) return;
  if (!platform.wayland_input) return;
  auto queue = platform.wayland_input();
  if (queue) backend = std::move(queue).value();
}

std::optional<std::vector<Injected>> inject_pointer_run(
    Backend& backend, const std::vector<vornalith::Input>& events) {
  auto* x11 = std::get_if<std::unique_ptr<X11Input>>(&backend);
  if (!x11 || events.size() < 2) return std::nullopt;
  std::vector<X11Input::PointerStep> steps;
  steps.reserve(events.size());
  for (const vornalith::Input& event : events) {
    if (const auto* m = std::get_if<vornalith::input::Move>(&event)) {
      steps.push_back(X11Input::PointerStep{m->x, m->y, 0, false});
    } else if (const auto* b = std::get_if<vornalith::input::Button>(&event)) {
      steps.push_back(X11Input::PointerStep{0, 0, x_button(b->button), b->down});
    } else {
      return std::nullopt;
    }
  }
  std::vector<Injected> outcomes;
  outcomes.reserve(steps.size());
  for (auto& refused : (*x11)->pointer_run(steps))
    outcomes.push_back(plain(std::move(refused)));
  return outcomes;
}

Injected inject(Backend& backend, const Platform& platform, const vornalith::Input& event) {
  if (const auto* s = std::get_if<vornalith::input::Scroll>(&event)) {
    if (magnitude(s->dx) > kMaxScrollLines || magnitude(s->dy) > kMaxScrollLines)
      return InjectError::plain(Error("scroll exceeds 100 lines"));
  }
  if (const auto* error = std::get_if<Error>(&backend))
    return InjectError::plain(Error("input unavailable: " + error->joined()));
  if (auto* x11 = std::get_if<std::unique_ptr<X11Input>>(&backend)) return inject_x11(**x11, event);
  if (std::holds_alternative<WaylandQueue>(backend)) return inject_wayland(backend, event);
  return inject_test(platform, event);
}

Check check(Backend& backend) {
  if (const auto* error = std::get_if<Error>(&backend))
    return Check::failed("input disabled: " + error->joined());
  if (std::holds_alternative<WaylandQueue>(backend))
    return Check{Outcome::kOk, "Wayland input is set up; Wayland cannot read the pointer back"};
  if (std::holds_alternative<TestBackend>(backend))
    return Check{Outcome::kSkipped, "the test source has no pointer"};
  return check_x11(*std::get<std::unique_ptr<X11Input>>(backend));
}

}  // namespace vornalith::bridge::input
