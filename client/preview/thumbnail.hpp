// The thumbnails of the browser app's previews: a screenshot of the whole screen at the preview's
// size, turned into a small baseline JPEG. One thumbnail is made per preview job, whatever the
// number of browsers that receive it; each gets it encrypted under its own key (key.hpp).
//
// Thread-safety: `jpeg` is a pure function; `job` is a task of the service's runtime that waits
// only for the bridge.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "client/bridge/bridge.hpp"

namespace vornalith::client::preview {

using Bytes = std::vector<std::uint8_t>;

// How long a preview job waits for its screenshot.
inline constexpr std::chrono::seconds kScreenshotLimit{5};
// The most a decoded thumbnail may need (row bytes × height): 1024 × 1024 RGBA.
inline constexpr std::uint64_t kMaxDecodedBytes = 4'194'304;
// The PNG decoder's memory limit.
inline constexpr std::size_t kPngMemoryLimit = 64u << 20;
inline constexpr int kJpegQuality = 45;

inline constexpr std::string_view kTooLarge = "preview too large";
inline constexpr std::string_view kColorFormat = "unexpected preview color format";

// A PNG as a baseline JFIF JPEG of the same size: quality kJpegQuality, 4:2:0 chroma, standard
// tables, no restart markers; an alpha channel is dropped. The PNG is normalised to 8 bits per
// channel first (palettes and low bit depths expanded, 16-bit channels reduced). Fails with the
// PNG decoder's error, kTooLarge over kMaxDecodedBytes, kColorFormat for a grey image, or the
// integer conversion error for a side over 65,535.
Result<Bytes> jpeg(std::span<const std::uint8_t> png);

// One preview job: a screenshot of the whole screen at `width` × `height` without text
// recognition, within kScreenshotLimit ("deadline has elapsed" past it), as a JPEG.
boost::asio::awaitable<Result<Bytes>> job(bridge::Bridge bridge, std::uint32_t width,
                                          std::uint32_t height);

}  // namespace vornalith::client::preview
