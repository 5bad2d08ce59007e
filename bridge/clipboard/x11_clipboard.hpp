// The X11 clipboard (the CLIPBOARD selection) over xcb, written here because no maintained C or
// C++ library for it is packaged: reading converts the selection to UTF8_STRING or image/png on a
// connection of the handle's own; setting makes a process-wide owner (one connection, one thread
// for the life of the process) hold the content and answer other clients' requests, in INCR
// chunks when it is larger than one request may carry. On Wayland the clipboard is reached
// through Xwayland's DISPLAY.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "bridge/clipboard/clipboard.hpp"

namespace vornalith::bridge::clipboard {

// How long a read waits for the owner to answer a conversion, and for each INCR chunk.
inline constexpr std::chrono::milliseconds kConvertWait{2000};
// The most a read accepts from another client; larger content is taken as none.
inline constexpr std::size_t kTransferLimit = 64 * 1024 * 1024;

vornalith::Result<std::unique_ptr<Handle>> open_x11();

}  // namespace vornalith::bridge::clipboard
