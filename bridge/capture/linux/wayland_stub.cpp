#include "bridge/capture/linux/wayland.hpp"

namespace vornalith::capture::linux::wayland {

Result<bridge::Screen> screen() {
  return Error("portal capture is not available yet");
}
Result<bridge::Screen> share() {
  return Error("portal capture is not available yet");
}
Result<Picture> grab() {
  return Error("portal capture is not available yet");
}
Result<Stop> video(std::uint32_t, FrameSender) {
  return Error("portal capture is not available yet");
}

}  // namespace vornalith::capture::linux::wayland
