// Wayland capture through the XDG desktop portal: the one live screen-share session of the
// process, the remembered screen, and the PipeWire stream that reads the shared screen.
//
// A bridge process has at most one live portal session (portal.hpp). It is started on demand on a
// portal thread of its own, handed out as shared references, and, when the portal gave a restore
// token, closed after a minute without use (the token reopens it silently next time). The
// geometry of the shared screen is remembered in memory and in the file `portal-screen`, so that
// the bridge can report a screen size before anything is shared.
//
// Locks: the start lock is taken before the session slot, never after; the remembered-screen
// lock is always taken alone. Everything here may be called from any thread; `portal` and
// `remote` with start set block while the desktop shows its dialog.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <utility>

#include "bridge/capture/capture.hpp"
#include "bridge/capture/linux/portal.hpp"
#include "bridge/input/injector.hpp"

namespace vornalith::capture::linux::wayland {

// The idle closer looks this often, and closes a restorable session unused for this long.
inline constexpr std::chrono::seconds kIdleCheck{5};
inline constexpr std::chrono::seconds kIdleClose{60};

// The files of the folder `vornalith` in the user's configuration directory.
inline constexpr char kTokenFile[] = "portal-token";
inline constexpr char kScreenFile[] = "portal-screen";

// $XDG_CONFIG_HOME (when absolute) or ~/.config, else ".", then vornalith/portal-token.
std::filesystem::path token_path();
// Whether a restore token is stored (any file, any content).
bool restorable();

// The live session (marked used when `start` is set), else with `start` a new one (which may
// show the desktop's dialog and wait for the user), else the error kNotShared.
Result<std::shared_ptr<Portal>> portal(bool start);
// Marks the session in the slot used now.
void touch();
// Lets go of the slot's session, as the idle closer does: it ends once nobody else holds it, and
// the next start opens a new one.
void drop_session();
// A PipeWire remote of its own on the live session (started when `start` is set), with the
// session's handle: holding the handle keeps the session alive while the remote is read.
Result<std::pair<Fd, std::shared_ptr<Portal>>> remote(bool start);
// The screen to report for a session: the remembered one, else the session's, with the logical
// size of its output when the compositor names it.
bridge::Screen geometry(const Portal& portal);
// Stores the screen of the shared stream, in memory and in `portal-screen`.
void remember(const bridge::Screen& screen);
// A stream got a format of another size: the remembered screen takes that pixel size, its
// logical size scaled to keep the logical-to-pixel ratio.
void follow_stream_size(std::uint32_t pixel_width, std::uint32_t pixel_height);
// Forgets the remembered screen in memory (the file stays); for tests that start afresh.
void forget();

// The current screen: the live session's, else the remembered one (memory, then the file).
Result<bridge::Screen> screen();
// The geometry of the live session, starting one when none is open.
Result<bridge::Screen> share();
// One frame of the shared screen within 5 s; never starts a session.
Result<Picture> grab();
// Continuous capture of the shared screen into `sender`.
Result<Stop> video(std::uint32_t fps, FrameSender sender);

// Starts a Wayland input thread for the live session (input through the portal or through
// virtual devices), or fails with kNotShared.
Result<bridge::input::WaylandQueue> input();

// Chooses how a new session learns whether the compositor offers virtual input; the default is
// the real probe. For tests on a desktop whose portal and compositor are chosen separately.
void set_input_probe(InputProbe probe);

}  // namespace vornalith::capture::linux::wayland
