#include "proto/toml_name.hpp"

#include <optional>

#include "proto/json/error.hpp"

namespace vornalith {

namespace {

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

std::optional<std::size_t> index_of(std::string_view name,
                                    std::span<const std::string_view> names) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return i;
  return std::nullopt;
}

}  // namespace

std::variant<std::size_t, TomlNameError> read_toml_name(const toml::node& value,
                                                        std::span<const std::string_view> names) {
  if (const auto* text = value.as_string()) {
    if (auto found = index_of(text->get(), names)) return *found;
    return TomlNameError{json::unknown_variant(text->get(), names), value.source()};
  }
  const auto* table = value.as_table();
  if (table == nullptr) return TomlNameError{"wanted string or table", value.source()};
  if (table->empty())
    return TomlNameError{"wanted exactly 1 element, found 0 elements", value.source()};
  if (table->size() > 1)
    return TomlNameError{"wanted exactly 1 element, more than 1 element", value.source()};
  // The table holds exactly one entry; its iterator yields a proxy, so bind it inside the loop.
  for (auto&& [key, content] : *table) {
    auto found = index_of(key.str(), names);
    if (!found) return TomlNameError{json::unknown_variant(key.str(), names), key.source()};
    if (const auto* inner = content.as_table()) {
      if (!inner->empty()) return TomlNameError{"expected empty table", content.source()};
    } else if (const auto* inner = content.as_array()) {
      if (!inner->empty()) return TomlNameError{"expected empty array", content.source()};
    } else {
      std::string text = "expected table, found ";
      text.append(toml_type_name(content.type()));
      return TomlNameError{std::move(text), content.source()};
    }
    return *found;
  }
  return TomlNameError{"wanted exactly 1 element, found 0 elements", value.source()};
}

}  // namespace vornalith
