// The video codecs, and the TOML form of the `codec` key of the `video` table in client.toml.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <toml++/toml.h>

#include "proto/toml_name.hpp"

#include "proto/json/codec.hpp"

namespace vornalith {

enum class Codec : std::uint8_t { kAv1, kH265, kH264 };

std::string_view name(Codec codec);
// "Av1", "H265", "H264": the form the service's `encoders` command prints.
std::string_view debug_name(Codec codec);

// Appends the line `codec = "h264"` and a line feed; nothing at all when no codec is configured.
void write_codec_toml(std::string& out, std::optional<Codec> codec);

// A refused `codec` value: the text, and where the offending value stands in the file.
using CodecTomlError = TomlNameError;

// Reads the value of the `codec` key; `value` is null when the key is absent, which is none.
// Accepts a codec name as a string, or a table of exactly one key naming the codec whose value is
// an empty table or an empty array.
[[nodiscard]] std::optional<CodecTomlError> read_codec_toml(const toml::node* value,
                                                            std::optional<Codec>& codec);

template <>
struct json::Codec<vornalith::Codec> : json::UnitEnum<vornalith::Codec> {
  static constexpr std::string_view kNames[] = {"av1", "h265", "h264"};
};

}  // namespace vornalith
