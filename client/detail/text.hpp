// Small helpers shared by the command line's and the desktop's files.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include "base/error.hpp"
#include "proto/json/utf8.hpp"

namespace vornalith::client::detail {

// True when `text` is well-formed UTF-8.
inline bool is_utf8(std::string_view text) {
  return utf8::valid(text);
}

// `text` without white space at either end.
std::string trim(std::string_view text);

// How the operating system describes a child's end from its wait status: "exit status: 1",
// "signal: 9 (SIGKILL)".
std::string describe_status(int status);

using base::os_error;

}  // namespace vornalith::client::detail
