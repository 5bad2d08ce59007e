// The desktop clipboard as the bridge sees it: text, or an image as 8-bit RGBA, reached through a
// Handle, and the conversions between what a handle
// holds and the wire's `Clipboard` (text, or a PNG as standard base64).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "proto/base64.hpp"
#include "proto/bridge/io.hpp"
#include "proto/session_records.hpp"

namespace vornalith::bridge::clipboard {

// The most clipboard content that crosses the pipe: the text, or the base64 text of an image.
inline constexpr std::size_t kContentLimit = 204'800;
// Larger images are neither reported nor set.
inline constexpr std::uint64_t kPixelLimit = 2'000'000;
// A PNG being set may take this much memory to decode.
inline constexpr std::size_t kPngMemoryLimit = 64 * 1024 * 1024;

inline constexpr std::string_view kTooLarge = "clipboard exceeds 200 KiB";
inline constexpr std::string_view kInvalidPng = "invalid RGBA PNG";

struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // width * height * 4 bytes, row after row.
  Bytes rgba;

  friend bool operator==(const Image&, const Image&) = default;
};

// One open view of the clipboard. Not thread-safe; each user opens its own.
class Handle {
 public:
  virtual ~Handle() = default;
  // None when the clipboard holds no text (or nobody owns it).
  virtual vornalith::Result<std::optional<std::string>> text() = 0;
  virtual vornalith::Result<std::optional<Image>> image() = 0;
  // The clipboard then holds this until someone else takes it.
  virtual std::optional<Error> set_text(const std::string& text) = 0;
  virtual std::optional<Error> set_image(const Image& image) = 0;
};

// Opens the desktop's clipboard: in a Wayland session through the data-control protocol where the
// compositor offers it (wayland_clipboard.hpp), else through the X11 selections of DISPLAY
// (x11_clipboard.hpp), which on Wayland is Xwayland's.
vornalith::Result<std::unique_ptr<Handle>> open();

struct Read {
  std::optional<Clipboard> content;
  // Reading it cost enough (an image, or oversized text) that the watcher should wait longer.
  bool costly = false;
};

// What the clipboard holds now. `hash` is the hash of the image last read: an image with the same
// hash reads as nothing (unchanged); the hash of a new image is stored there.
Read read(Handle& handle, std::optional<std::uint64_t>& hash);

// SipHash-1-3 with zero keys over the byte count (64-bit little-endian) and the RGBA bytes.
std::uint64_t image_hash(const Image& image);

// The image as an 8-bit RGBA PNG in standard base64; none when it cannot be encoded.
std::optional<std::string> png_base64(const Image& image);
Bytes encode_png(const Image& image);

// The base64 text of a PNG as 8-bit RGBA (palettes and low bit depths expanded, 16-bit channels
// reduced, alpha added); fails with "invalid RGBA PNG", also over kPixelLimit pixels.
vornalith::Result<Image> decode_png_base64(std::string_view base64);
vornalith::Result<Image> decode_png(std::span<const std::uint8_t> png);
// A PNG that another client put on the clipboard, as 8-bit RGBA; none when it cannot be read.
// An image over kPixelLimit pixels is only measured: its `rgba` stays empty.
std::optional<Image> image_from_png(std::span<const std::uint8_t> png);

using ::vornalith::base64_encode;
std::optional<Bytes> base64_decode(std::string_view text);

}  // namespace vornalith::bridge::clipboard
