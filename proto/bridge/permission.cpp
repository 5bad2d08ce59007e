#include "proto/bridge/permission.hpp"

namespace vornalith::bridge {

namespace {

using CursorNames = json::Codec<AgentCursor>;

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
  auto read = read_toml_name(*value, CursorNames::kNames);
  if (auto* refused = std::get_if<TomlNameError>(&read)) return std::move(*refused);
  cursor = static_cast<AgentCursor>(std::get<std::size_t>(read));
  return std::nullopt;
}

json::Result<AgentCursor> read_agent_cursor_argument(std::string_view arg) {
  return json::from_value<AgentCursor>(json::Value(arg));
}

std::string agent_cursor_argument_error(std::string_view arg) {
  return json::quoted(arg) + " is not retro or cartoon";
}

}  // namespace vornalith::bridge
