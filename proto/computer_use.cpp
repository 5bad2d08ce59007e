#include "proto/computer_use.hpp"

#include <cstdio>
#include <cstdlib>

namespace vornalith::computer_use {

namespace {

[[noreturn]] void broken(std::string_view name, const char* what) {
  std::fprintf(stderr, "%.*s: packages/computer-use %s\n", static_cast<int>(name.size()),
               name.data(), what);
  std::abort();
}

}  // namespace

std::string_view raw(std::string_view text, std::string_view name) {
  const std::string marker = "export const " + std::string(name) + " = String.raw`";
  auto start = text.find(marker);
  if (start == std::string_view::npos) broken(name, "names it");
  start += marker.size();
  auto end = text.find('`', start);
  if (end == std::string_view::npos) broken(name, "closes it");
  return text.substr(start, end - start);
}

std::string_view description(std::string_view name) {
  return raw(kDescriptionsSource, name);
}

std::string_view guest() {
  return raw(kGuestSource, "guest");
}

const std::string& description_text() {
  static const std::string text = [] {
    std::string out =
        "Run JavaScript in a persistent multi-machine computer-use REPL. Top-level await works, "
        "and let and const variables and functions persist between calls; submit cells one after "
        "another. This is JavaScript, not Node: there is no process, no imports, no filesystem, "
        "no fetch and no controller credentials.\n\n"
        "`await vl.getState()` lists the connected machines. `const mac = await "
        "vl.getMachine(\"exact name or id\")` binds a stable machine and emits its state; "
        "`await mac.getState()` reports its targets, permissions and capabilities. A machine has "
        "these methods, on its main display:\n";
    for (std::string_view name : {"screenText", "pasteText", "regionText", "ocrText", "scrollText",
                                  "appsText", "selectionText"}) {
      out += description(name);
      out += "\n";
    }
    out +=
        "\nPoints are logical pixels of that machine's latest screenshot: take one before using "
        "points, and again after the geometry changes. Actions acknowledge that the operating "
        "system received the input, not what the application did with it.\n\n"
        "Promise.all over screenshots of two machines runs them independently, with capture times "
        "not synchronised; operations on one machine run in order, captures included. Await "
        "operations: every started operation is drained before a cell ends. `await mac.close()` "
        "closes that binding. After a disconnect, reconnect explicitly; input is never "
        "replayed.\n\n"
        "console.log(value) emits text. timeoutMs defaults to 30000, at most 120000; a time-out "
        "closes sessions and clears the REPL, so inspect machines before retrying an action whose "
        "outcome is unknown. At most eight images, 32 MiB of image data and 32000 text bytes per "
        "cell. vornalith_reset clears variables and closes sessions without resetting remote "
        "machines.\n\n";
    out += description("usageText");
    out += "\n";
    out += description("policyText");
    return out;
  }();
  return text;
}

std::string prelude() {
  std::string text = "globalThis.__guest = ";
  text += guest();
  text += kPreludeRest;
  return text;
}

}  // namespace vornalith::computer_use
