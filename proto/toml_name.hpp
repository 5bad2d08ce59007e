// The TOML form of a unit enumeration in client.toml: the value's name as a string, or a table of
// exactly one key naming the value, whose own value is an empty table or an empty array.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <toml++/toml.h>

namespace vornalith {

// A refused value: the text, and where the offending value stands in the file.
struct TomlNameError {
  std::string text;
  toml::source_region source;
};

// The index of the name `value` gives within `names` (declaration order), or why it is refused.
[[nodiscard]] std::variant<std::size_t, TomlNameError> read_toml_name(
    const toml::node& value, std::span<const std::string_view> names);

}  // namespace vornalith
