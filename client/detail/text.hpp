// Small helpers shared by the command line's files.
#pragma once

#include <string_view>
#include <system_error>

#include "client-log/error.hpp"

namespace vornalith::client::detail {

// True when `text` is well-formed UTF-8.
bool is_utf8(std::string_view text);

// The operating system's text for an errno value, as "<description> (os error <n>)".
Error os_error(int code);
Error os_error(const std::error_code& ec);

}  // namespace vornalith::client::detail
