// Small helpers shared by the command line's files.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include "base/error.hpp"
#include "proto/json/utf8.hpp"

namespace vornalith::kest::detail {

// True when `text` is well-formed UTF-8.
inline bool is_utf8(std::string_view text) {
  return utf8::valid(text);
}

using base::os_error;

// `text` in double quotes, a double quote, backslash or control character escaped with a
// backslash.
std::string quoted(std::string_view text);

}  // namespace vornalith::kest::detail
