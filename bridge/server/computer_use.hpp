// Accessibility and computer use: each "computer_use" request runs the accessibility script, built
// into this program, once with python3 and answers with the JSON object it prints.
//
// The script is run from a file of the user's own: under $XDG_RUNTIME_DIR (else a private folder
// made in the temporary directory), named after a digest of its text, created exclusively with
// mode 0600 and never followed through a link. A run that outlasts kScriptLimit is killed.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "bridge/server/events.hpp"
#include "proto/json/value.hpp"

namespace vornalith::bridge::clipboard {
struct Watcher;
}

namespace vornalith::bridge::computer_use {

// The service gives up on an answer after this long; the script is not left running past it.
inline constexpr std::chrono::seconds kScriptLimit{120};

inline constexpr char kTextUnsupported[] =
    "reading text from the screen needs a Mac, whose Vision framework recognizes it; this desktop "
    "runs linux";

// The text of the named section of the script document built into the program. A missing or
// unclosed section is a fault of the build and stops the program.
std::string_view native(std::string_view section);
// The text of `section` in `document`: what follows "export const <section> = String.raw`" up to
// the next backtick; none when missing or unclosed.
std::optional<std::string_view> raw(std::string_view document, std::string_view section);

// The script file for `script` in `folder`: "computer-use-" and the first 12 hexadecimal digits of
// the text's SHA-256, ".py".
std::filesystem::path script_path(const std::filesystem::path& folder, std::string_view script);

// Makes sure `path` holds `script` as a regular file of the current user that nobody else can
// write, replacing anything else there.
std::optional<Error> install_script(const std::filesystem::path& path, std::string_view script);

// Runs `python3 <script file>` with the request on its standard input and returns its answer
// without "id" and "ok"; the script's own failure is the error.
vornalith::Result<json::Value> ask(const json::Value& request);
// As ask(), with the script text, the interpreter and the time limit given (for tests).
vornalith::Result<json::Value> ask_with(const json::Value& request, std::string_view script,
                                        const std::string& python, std::chrono::milliseconds limit);

// Screen-text recognition: not available on this platform.
Error text();

// The event that answers request `id` with what ask() gave. An answer the service could not read
// (nested deeper than its reader allows, or larger than a message) becomes an error.
event::ComputerUse reply_event(std::uint64_t id, vornalith::Result<json::Value> got);

// The computer-use worker: answers one request with a "computer_use" event. With a watcher (a
// "paste" request), clipboard polling waits until the script is done.
void answer(EventSender events, std::uint64_t id, const json::Value& request,
            const std::shared_ptr<clipboard::Watcher>& paste_watcher);

}  // namespace vornalith::bridge::computer_use
