#include "proto/codec.hpp"

namespace vornalith {

namespace {

constexpr std::array<std::string_view, 3> kCodecDebugNames = {"Av1", "H265", "H264"};

using Names = json::Codec<Codec>;

std::optional<Codec> codec_named(std::string_view text) {
  for (std::size_t i = 0; i < std::size(Names::kNames); ++i)
    if (Names::kNames[i] == text) return static_cast<Codec>(i);
  return std::nullopt;
}

std::string unknown_codec(std::string_view text) {
  return json::unknown_variant(text, Names::kNames);
}

std::string_view toml_type_name(toml::node_type type) {
  switch (type) {
    case toml::node_type::string:
      return "string";
    case toml::node_type::integer:
      return "integer";
    case toml::node_type::floating_point:
      return "float";
    case toml::node_type::boolean:
      return "boolean";
    case toml::node_type::table:
      return "table";
    case toml::node_type::array:
      return "array";
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time:
    case toml::node_type::none:
      break;
  }
  return "datetime";
}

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
  if (const auto* text = value->as_string()) {
    const auto found = codec_named(text->get());
    if (!found) return CodecTomlError{unknown_codec(text->get()), value->source()};
    codec = found;
    return std::nullopt;
  }
  const auto* table = value->as_table();
  if (table == nullptr) return CodecTomlError{"wanted string or table", value->source()};
  if (table->empty())
    return CodecTomlError{"wanted exactly 1 element, found 0 elements", value->source()};
  if (table->size() > 1)
    return CodecTomlError{"wanted exactly 1 element, more than 1 element", value->source()};
  // The table holds exactly one entry; its iterator yields a proxy, so bind it inside the loop.
  for (auto&& [key, content] : *table) {
    const auto found = codec_named(key.str());
    if (!found) return CodecTomlError{unknown_codec(key.str()), key.source()};
    if (const auto* inner = content.as_table()) {
      if (!inner->empty()) return CodecTomlError{"expected empty table", content.source()};
    } else if (const auto* inner = content.as_array()) {
      if (!inner->empty()) return CodecTomlError{"expected empty array", content.source()};
    } else {
      std::string text = "expected table, found ";
      text.append(toml_type_name(content.type()));
      return CodecTomlError{std::move(text), content.source()};
    }
    codec = found;
  }
  return std::nullopt;
}

}  // namespace vornalith
