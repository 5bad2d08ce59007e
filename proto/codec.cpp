#include "proto/codec.hpp"

namespace vornalith {

namespace {

constexpr std::array<std::string_view, 3> kCodecDebugNames = {"Av1", "H265", "H264"};

using Names = json::Codec<Codec>;

}  // namespace

std::string_view name(Codec codec) {
  return Names::name(codec);
}

std::string_view debug_name(Codec codec) {
  return kCodecDebugNames[static_cast<std::size_t>(codec)];
}

void write_codec_toml(std::string& out, std::optional<Codec> codec) {
  if (!codec) return;
  // Codec names need no escaping in a TOML basic string.
  out += "codec = \"";
  out.append(name(*codec));
  out += "\"\n";
}

std::optional<CodecTomlError> read_codec_toml(const toml::node* value,
                                              std::optional<Codec>& codec) {
  codec.reset();
  if (value == nullptr) return std::nullopt;
  auto read = read_toml_name(*value, Names::kNames);
  if (auto* refused = std::get_if<TomlNameError>(&read)) return std::move(*refused);
  codec = static_cast<Codec>(std::get<std::size_t>(read));
  return std::nullopt;
}

}  // namespace vornalith
