// Operating-system permissions that a desktop may lack, and the look of the pointer that agents
// move. Both are unit enumerations with the JSON forms of proto/json; the agent cursor also has a
// TOML form (the `agent_cursor` key of client.toml) and a command-line form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

#include "proto/toml_name.hpp"

#include "proto/json/codec.hpp"

namespace vornalith::bridge {

enum class Permission : uint8_t { screen_recording, accessibility, administrator };

enum class AgentCursor : uint8_t { retro, cartoon };

[[nodiscard]] std::string_view name(Permission permission);
[[nodiscard]] std::string_view name(AgentCursor cursor);

// Appends the line `agent_cursor = "retro"` (or "cartoon") and a line feed.
void write_agent_cursor_toml(std::string& out, AgentCursor cursor);

// A refused `agent_cursor` value: the text, and where the offending value stands in the file.
using AgentCursorTomlError = TomlNameError;

// Reads the value of the `agent_cursor` key; `value` is null when the key is absent, and the
// cursor then keeps what it held (the configuration's default is retro). Accepts a name as a
// string, or a table of exactly one key naming the style whose value is an empty table or array.
[[nodiscard]] std::optional<AgentCursorTomlError> read_agent_cursor_toml(const toml::node* value,
                                                                         AgentCursor& cursor);

// Reads a command-line argument as the style's name; the error is the reader's.
[[nodiscard]] json::Result<AgentCursor> read_agent_cursor_argument(std::string_view arg);
// The command line's text for a refused argument: the argument quoted, then
// " is not retro or cartoon".
[[nodiscard]] std::string agent_cursor_argument_error(std::string_view arg);

}  // namespace vornalith::bridge

template <>
struct vornalith::json::Codec<vornalith::bridge::Permission>
    : vornalith::json::UnitEnum<vornalith::bridge::Permission> {
  static constexpr std::string_view kNames[] = {"screen_recording", "accessibility",
                                                "administrator"};
};

template <>
struct vornalith::json::Codec<vornalith::bridge::AgentCursor>
    : vornalith::json::UnitEnum<vornalith::bridge::AgentCursor> {
  static constexpr std::string_view kNames[] = {"retro", "cartoon"};
};
