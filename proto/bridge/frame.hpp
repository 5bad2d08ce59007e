// The frame of the service-bridge pipes: requests go down the bridge's standard input, events up
// its standard output, each as one frame:
//
//   u32 JSON length N (little-endian) | N bytes of compact JSON | u32 payload length M | M bytes
//
// Frames follow each other with nothing between them; the stream ends when the writer closes it.
// The operations keep no state: after each successful call the stream stands at the next frame,
// and after any error the caller gives the stream up. They block on the stream and take no lock;
// each stream has one reading thread and one writing thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "proto/bridge/io.hpp"
#include "proto/json/codec.hpp"

namespace vornalith::bridge {

// The largest JSON part and the largest payload a reader accepts; one more byte means corruption.
inline constexpr std::uint32_t kPartLimit = 32 * 1024 * 1024;
inline constexpr std::size_t kLengthField = 4;
// The writer's serialisation buffer starts this large and grows as needed.
inline constexpr std::size_t kInitialJsonBuffer = 128;

// The bytes of one frame before its JSON part has been read as a message.
struct RawFrame {
  Bytes json;
  Bytes payload;
};

// Reads `length` bytes (a value from a length field) into a buffer of exactly that size. A length
// over kPartLimit fails with kInvalidData "a {length}-byte message; the stream is corrupt" before
// anything is allocated or read.
Result<Bytes> part(Source& in, std::uint32_t length);

// Reads one frame's two parts without looking at the JSON. Returns no frame when the stream ended
// cleanly before the frame's first byte; a stream that ends anywhere after that, even inside the
// first length field, gives kUnexpectedEof.
Result<std::optional<RawFrame>> read_raw(Source& in);

// Writes one frame and flushes the sink. A part longer than kPartLimit is refused with
// kInvalidInput before anything is written, since the reader would take it for a corrupt stream;
// the caller turns that into an error reply. After a write error part of the frame may be out.
Status write_raw(Sink& out, std::span<const std::uint8_t> json,
                 std::span<const std::uint8_t> payload);

// One read message with its payload (empty when the frame carried none).
template <class M>
struct Frame {
  M message;
  Bytes payload;
};

// Reads one frame and its JSON part as one complete JSON text of type M (bridge::Request in the
// bridge, bridge::Event in the service). Returns no frame at the clean end of the stream. A JSON
// part that is no valid M gives IoError::from_json; both parts were consumed before it was read,
// so the stream still stands at the next frame.
template <class M>
Result<std::optional<Frame<M>>> read(Source& in) {
  auto raw = read_raw(in);
  if (!raw) return raw.error();
  if (!*raw) return std::optional<Frame<M>>();
  auto message = json::from_bytes<M>((*raw)->json);
  if (!message) return IoError::from_json(message.error());
  Bytes().swap((*raw)->json);
  return std::optional<Frame<M>>(Frame<M>{std::move(*message), std::move((*raw)->payload)});
}

// Writes message as compact JSON with payload as one frame, and flushes the sink (see write_raw).
template <class M>
Status write(Sink& out, const M& message, std::span<const std::uint8_t> payload) {
  std::string text;
  text.reserve(kInitialJsonBuffer);
  json::write(text, message);
  return write_raw(out, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, payload);
}

}  // namespace vornalith::bridge
