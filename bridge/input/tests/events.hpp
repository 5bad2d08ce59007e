// Short makers of input events for the input tests.
#pragma once

#include <string>
#include <utility>

#include "proto/input.hpp"

namespace vornalith::bridge::input::testing {

inline vornalith::Input key_event(std::string name, bool down) {
  return vornalith::input::Key{std::move(name), down};
}

inline vornalith::Input button_event(Button button, bool down) {
  return vornalith::input::Button{button, down};
}

}  // namespace vornalith::bridge::input::testing
