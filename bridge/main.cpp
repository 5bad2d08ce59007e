// vornalith-bridge: the desktop service's child on the same desktop. Without a subcommand it
// serves the service's requests on its standard input and output; `check` and `request` answer
// the service's questions about operating-system permissions.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "bridge/capture/capture.hpp"
#include "bridge/server/serve.hpp"
#include "client-log/diagnostics.hpp"
#include "proto/bridge/io.hpp"
#include "proto/bridge/permission.hpp"
#include "proto/json/codec.hpp"

namespace {

constexpr char kVersion[] = "0.4.10";
constexpr int kUsageStatus = 2;

int fail(const vornalith::Error& error) {
  std::fputs(error.exit_text().c_str(), stderr);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vornalith;
  // Read as its log level by the AV1 encoder library, which is otherwise chatty on every frame.
  ::setenv("SVT_LOG", "1", /*overwrite=*/0);

  CLI::App app("The vornalith desktop service's capture, encoding and input helper",
               "vornalith-bridge");
  app.set_version_flag("--version,-V", std::string("vornalith-bridge ") + kVersion);
  bool test_source = false;
  bool openh264 = false;
  bool download_openh264 = false;
  const char* test_source_help = "Stream a test pattern instead of the screen";
  app.add_flag("--test-source", test_source, test_source_help);
  app.add_flag("--openh264", openh264, "Use Cisco's OpenH264 for software H.264");
  app.add_flag("--download-openh264", download_openh264,
               "With --openh264, download it first when it is not here yet");
  auto* check = app.add_subcommand("check", "Print the permissions this helper lacks, as JSON");
  // Global: also accepted after the subcommand, unlike the OpenH264 flags.
  check->add_flag("--test-source", test_source, test_source_help);
  std::string permission;
  auto* request =
      app.add_subcommand("request", "Ask the OS for a permission, such as `screen_recording`");
  request->add_option("PERMISSION", permission, "The permission")->required();
  request->add_flag("--test-source", test_source, test_source_help);
  app.require_subcommand(0, 1);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    (void)app.exit(e);
    return kUsageStatus;
  }

  diagnostics::init("bridge", kVersion);
  capture::set_test_source(test_source);
  bridge::ignore_sigpipe();

  if (check->parsed()) {
    // Linux asks for nothing up front: capture and input permissions are granted by the portal
    // when they are used.
    std::puts("[]");
    return 0;
  }
  if (request->parsed()) {
    auto parsed = json::from_text<bridge::Permission>(json::to_string(permission));
    if (!parsed) {
      return fail(Error("unknown permission `" + permission +
                        "`; expected screen_recording, accessibility or administrator"));
    }
    return 0;
  }
  if (auto error = bridge::serve(openh264, download_openh264)) {
    diagnostics::fatal(*error);
    return fail(*error);
  }
  return 0;
}
