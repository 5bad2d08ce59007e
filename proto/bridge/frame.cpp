#include "proto/bridge/frame.hpp"

#include <algorithm>
#include <array>
#include <string>

namespace vornalith::bridge {
namespace {

// How much of a part's buffer is zeroed and filled at a time.
constexpr std::size_t kFillStep = 64 * 1024;

std::array<std::uint8_t, kLengthField> encode_length(std::size_t n) {
  auto v = static_cast<std::uint32_t>(n);
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}

std::uint32_t decode_length(const std::array<std::uint8_t, kLengthField>& b) {
  return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
         static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

Result<std::uint32_t> read_length(Source& in) {
  std::array<std::uint8_t, kLengthField> field{};
  if (Status s = read_exact(in, field); !s) return s.error();
  return decode_length(field);
}

Status check_part(std::size_t size, const char* what) {
  if (size <= kPartLimit) return {};
  return IoError::invalid_input("a " + std::to_string(size) + "-byte " + what +
                                " is over the frame limit of " + std::to_string(kPartLimit) +
                                " bytes");
}

}  // namespace

Result<Bytes> part(Source& in, std::uint32_t length) {
  if (length > kPartLimit) {
    return IoError::invalid_data("a " + std::to_string(length) +
                                 "-byte message; the stream is corrupt");
  }
  // One allocation of exactly the announced size, but filled step by step as bytes arrive: a
  // frame that announces more than it carries touches no more memory than it delivered.
  Bytes bytes;
  bytes.reserve(length);
  while (bytes.size() < length) {
    const std::size_t at = bytes.size();
    bytes.resize(at + std::min<std::size_t>(kFillStep, length - at));
    if (Status s = read_exact(in, std::span(bytes).subspan(at)); !s) return s.error();
  }
  return bytes;
}

Result<std::optional<RawFrame>> read_raw(Source& in) {
  std::array<std::uint8_t, kLengthField> field{};
  // Only a stream that ends before the frame's first byte is a clean end; one cut inside the first
  // length field lost part of a frame and must not pass for the end of the protocol.
  auto first = in.read_some(field);
  if (!first) return first.error();
  if (*first == 0) return std::optional<RawFrame>();
  if (Status s = read_exact(in, std::span(field).subspan(*first)); !s) return s.error();

  RawFrame frame;
  auto json = part(in, decode_length(field));
  if (!json) return json.error();
  frame.json = std::move(*json);
  auto payload_length = read_length(in);
  if (!payload_length) return payload_length.error();
  auto payload = part(in, *payload_length);
  if (!payload) return payload.error();
  frame.payload = std::move(*payload);
  return std::optional<RawFrame>(std::move(frame));
}

Status write_raw(Sink& out, std::span<const std::uint8_t> json,
                 std::span<const std::uint8_t> payload) {
  if (Status s = check_part(json.size(), "message"); !s) return s;
  if (Status s = check_part(payload.size(), "payload"); !s) return s;
  auto json_length = encode_length(json.size());
  auto payload_length = encode_length(payload.size());
  if (Status s = write_all(out, json_length); !s) return s;
  if (Status s = write_all(out, json); !s) return s;
  if (Status s = write_all(out, payload_length); !s) return s;
  if (Status s = write_all(out, payload); !s) return s;
  return out.flush();
}

}  // namespace vornalith::bridge
