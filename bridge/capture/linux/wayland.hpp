// Wayland capture through the XDG desktop portal: the one live screen-share session of the
// process, the remembered screen, and the PipeWire stream that reads the shared screen.
#pragma once

#include <cstdint>

#include "bridge/capture/capture.hpp"

namespace vornalith::capture::linux::wayland {

// The current screen: the live session's, else the remembered one (memory, then the file).
Result<bridge::Screen> screen();
// The geometry of the live session, starting one when none is open.
Result<bridge::Screen> share();
// One frame of the shared screen within 5 s; never starts a session.
Result<Picture> grab();
// Continuous capture of the shared screen into `sender`.
Result<Stop> video(std::uint32_t fps, FrameSender sender);

}  // namespace vornalith::capture::linux::wayland
