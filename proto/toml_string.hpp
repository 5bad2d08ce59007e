// Writing a TOML basic string: the text between double quotes, with `"` and `\` escaped, line feed,
// tab and carriage return as their short escapes, and every other control character (including
// DEL) as \u00XX. Other bytes are copied as they are: the caller passes UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace vornalith {

void append_toml_string(std::string& out, std::string_view text);

}  // namespace vornalith
