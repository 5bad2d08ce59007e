#include "proto/bridge/permission.hpp"

namespace vornalith::bridge {

namespace {

using CursorNames = json::Codec<AgentCursor>;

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
    default:
      return "datetime";
  }
}

std::optional<AgentCursor> cursor_named(std::string_view text) {
  for (std::size_t i = 0; i < std::size(CursorNames::kNames); ++i) {
    if (CursorNames::kNames[i] == text) return static_cast<AgentCursor>(i);
  }
  return std::nullopt;
}

}  // namespace

std::string_view name(Permission permission) {
  return json::Codec<Permission>::name(permission);
}

std::string_view name(AgentCursor cursor) {
  return CursorNames::name(cursor);
}

void write_agent_cursor_toml(std::string& out, AgentCursor cursor) {
  // The names need no escaping in a TOML basic string.
  out += "agent_cursor = \"";
  out.append(name(cursor));
  out += "\"\n";
}

std::optional<AgentCursorTomlError> read_agent_cursor_toml(const toml::node* value,
                                                           AgentCursor& cursor) {
  if (value == nullptr) return std::nullopt;
  if (const auto* text = value->as_string()) {
    auto found = cursor_named(text->get());
    if (!found) {
      return AgentCursorTomlError{json::unknown_variant(text->get(), CursorNames::kNames),
                                  value->source()};
    }
    cursor = *found;
    return std::nullopt;
  }
  const auto* table = value->as_table();
  if (table == nullptr) return AgentCursorTomlError{"wanted string or table", value->source()};
  if (table->empty()) {
    return AgentCursorTomlError{"wanted exactly 1 element, found 0 elements", value->source()};
  }
  if (table->size() > 1) {
    return AgentCursorTomlError{"wanted exactly 1 element, more than 1 element", value->source()};
  }
  for (auto&& [key, content] : *table) {
    auto found = cursor_named(key.str());
    if (!found) {
      return AgentCursorTomlError{json::unknown_variant(key.str(), CursorNames::kNames),
                                  key.source()};
    }
    if (const auto* inner = content.as_table()) {
      if (!inner->empty()) return AgentCursorTomlError{"expected empty table", content.source()};
    } else if (const auto* inner = content.as_array()) {
      if (!inner->empty()) return AgentCursorTomlError{"expected empty array", content.source()};
    } else {
      std::string text = "expected table, found ";
      text.append(toml_type_name(content.type()));
      return AgentCursorTomlError{std::move(text), content.source()};
    }
    cursor = *found;
  }
  return std::nullopt;
}

json::Result<AgentCursor> read_agent_cursor_argument(std::string_view arg) {
  return json::from_value<AgentCursor>(json::Value(arg));
}

std::string agent_cursor_argument_error(std::string_view arg) {
  return json::quoted(arg) + " is not retro or cartoon";
}

}  // namespace vornalith::bridge
