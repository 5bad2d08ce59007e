// Which operating-system permissions the desktop lacks, asked of `vornalith-bridge check` beside
// the running executable. Blocking: it waits for the bridge program to end.
#pragma once

#include <cstddef>
#include <filesystem>
#include <vector>

#include "base/error.hpp"
#include "proto/bridge/permission.hpp"

namespace vornalith::client::bridge_check {

// The most of the bridge's answer that is read.
inline constexpr std::size_t kMaxAnswerBytes = 32u << 20;

// Runs `<folder of the running executable>/vornalith-bridge check`; without `control`,
// "accessibility" is left out. Errors: "run vornalith-bridge" over the start failure, "bridge
// permission check exited with <status>", "read vornalith-bridge's permissions" over the reader's.
Result<std::vector<bridge::Permission>> missing(bool control);

// The same with the bridge program given.
Result<std::vector<bridge::Permission>> missing(const std::filesystem::path& bridge, bool control);

}  // namespace vornalith::client::bridge_check
