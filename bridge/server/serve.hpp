// The bridge's serving entry: announces itself with "ready", answers the desktop service's
// requests from standard input one after another until the input ends, and shuts down in order
// (held input released, the final "released" event written).
#pragma once

#include <optional>

#include "base/error.hpp"

namespace vornalith::bridge {

// Blocks until the end of standard input; none on success, else the error that ended serving (a
// broken request frame, or the writer gone). Replaces descriptor 1 with a copy of descriptor 2
// once it holds its own duplicate of the protocol output, so stray writes land on standard error.
std::optional<Error> serve(bool openh264, bool download_openh264);

}  // namespace vornalith::bridge
