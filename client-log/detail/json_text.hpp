// Compact JSON text of strings and field values, in the project's wire form.
#pragma once

#include <string>
#include <string_view>

namespace vornalith::client_log {
class Value;
}

namespace vornalith::client_log::detail {

// Appends `s` as a JSON string; ill-formed UTF-8 becomes U+FFFD.
void append_json_string(std::string& out, std::string_view s);

// Appends `v` as compact JSON; object keys in ascending byte order, non-finite numbers as null.
void append_json_value(std::string& out, const Value& v);

}  // namespace vornalith::client_log::detail
