// The shared screen's pixels on Wayland: a PipeWire video stream connected to the node of the
// portal session (wayland.hpp), negotiated as raw 32-bit RGB, each buffer copied once into a
// picture. One stream runs PipeWire's main loop on its caller's thread; its callbacks run there.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "bridge/capture/capture.hpp"

namespace vornalith::capture::linux::wayland {

// How often a stream's loop checks its running and failed flags.
inline constexpr std::chrono::milliseconds kStreamCheck{100};
// A screenshot's one frame must come within this time.
inline constexpr std::chrono::seconds kGrabWait{5};
// The frame rate a screenshot's stream asks for.
inline constexpr std::uint32_t kGrabFps = 30;

// The negotiated buffer format: SPA's video format id and the size.
struct RawFormat {
  std::uint32_t format = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The serialized SPA pod of the formats a stream accepts: BGRx (preferred), RGBx, BGRA, RGBA, any
// size up to 16384 × 16384, and with `fps` > 0 a frame rate up to `fps`.
Result<std::vector<std::uint8_t>> format_params(std::uint32_t fps);

// A picture of one buffer's first data block, or nothing when the format is not one of the four,
// the stride is shorter than a row, or the rows run past the mapped bytes.
std::optional<Picture> to_frame(std::span<const std::uint8_t> mapped, std::uint32_t offset,
                                std::int32_t stride, const RawFormat& format,
                                PicturePool* pool = nullptr);

// Runs one stream on the calling thread until `running` is cleared (nullopt) or the stream fails.
// `start`: whether a portal session may be started for it. `frame` gets every picture.
std::optional<Error> stream(std::uint32_t fps, bool start, const std::atomic<bool>& running,
                            const std::function<void(Picture)>& frame);

}  // namespace vornalith::capture::linux::wayland
