// The Wayland clipboard through the wlr data-control protocol, where the compositor offers it
// (wlroots compositors such as sway do; GNOME's does not, and there the X11 clipboard of Xwayland
// serves). Written here because no maintained C or C++ library for it is packaged. Reading takes
// the selection's offer on a connection of the handle's own and receives the content through a
// pipe; setting makes a process-wide owner (one connection, one thread for the life of the
// process) hold a data source and write its content into the pipes of whoever receives it.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "bridge/clipboard/clipboard.hpp"

namespace vornalith::bridge::clipboard {

// How long a read waits for the selection's owner to write the content, from the request until
// the owner closes its end.
inline constexpr std::chrono::milliseconds kReceiveWait{2000};
// How long the owner's writer waits for a reader to take the next bytes before it gives up.
inline constexpr std::chrono::milliseconds kSendWait{5000};
// The most a read accepts from another client; larger content is taken as none.
inline constexpr std::size_t kReceiveLimit = 64 * 1024 * 1024;

// Fails when there is no Wayland display or it offers no data-control clipboard.
vornalith::Result<std::unique_ptr<Handle>> open_wayland();

}  // namespace vornalith::bridge::clipboard
