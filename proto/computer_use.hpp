// The REPL's language, compiled into the program: the guest source (the machine API that cell code
// uses), the prelude that installs `vl` and `console`, and the operation descriptions that tell
// agents how to use them. The texts are stored as source files with named sections, each written
// as `export const NAME = String.raw` and a backtick-quoted text without backticks.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <string>
#include <string_view>

namespace vornalith::computer_use {

extern const std::string_view kGuestSource;
extern const std::string_view kPreludeRest;
extern const std::string_view kDescriptionsSource;

// The section `name` of `text`. A missing or unclosed section can only come from a broken build:
// the process ends.
std::string_view raw(std::string_view text, std::string_view name);
// One section of the descriptions text.
std::string_view description(std::string_view name);
// The guest function's source.
std::string_view guest();
// The operation descriptions: the MCP instructions and the REPL tool's description. Computed once.
const std::string& description_text();
// The REPL's prelude: the guest, then the script that installs the API and yields the finish
// function.
std::string prelude();

}  // namespace vornalith::computer_use
