// Parts shared by the two kinds of signalling link.
#pragma once

#include <optional>
#include <string_view>

#include "proto/signal.hpp"

namespace vornalith::peer::signal::detail {

// Parses one received signal; on failure writes "signal: <reason>" to standard error and returns
// nothing.
std::optional<Signal> parse_or_report(std::string_view text);

}  // namespace vornalith::peer::signal::detail
