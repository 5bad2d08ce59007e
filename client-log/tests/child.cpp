// A program that uses the log the way the client programs do, for tests that need a process of
// their own (the logger is built once per process) or several at once.
//
//   client_log_child append DIR WRITER COUNT PAD   log COUNT records with a PAD-byte field
//   client_log_child critical DIR URL              one critical record, then flush
//   client_log_child start DIR URL                 start only (sends reports left by others)
//   client_log_child throw DIR URL                 an uncaught exception on a named thread
//   client_log_child segv DIR URL                  a fatal signal on an unnamed thread
//   client_log_child export DIR DEST               log a line, then export
//   client_log_child diagnostics CWD COMPONENT      the diagnostics entry points, as a program
//
// DIR "-" means no log directory. The version is CHILD_VERSION or "1.0.0+t".
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/thread.hpp"
#include "client-log/client_log.hpp"
#include "client-log/diagnostics.hpp"

using namespace vornalith::client_log;

namespace {

void start(const std::string& dir, const std::string& url) {
  Options o;
  if (dir != "-") o.directory = dir;
  o.app = "vornalith";
  const char* version = std::getenv("CHILD_VERSION");
  o.version = version ? version : "1.0.0+t";
  o.role = "service";
  o.file = "desktop.jsonl";
  o.logs = {"desktop.jsonl", "bridge.jsonl", "kest.jsonl", "gui.jsonl"};
  o.report_url = url;
  init(std::move(o));
}

// Recurses until the stack runs out; the volatile frame keeps the compiler from folding it.
[[gnu::noinline]] int deep(int n) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(n);
  if (n == 0) return 0;  // never: n only grows until the stack runs out
  return deep(n + 1) + frame[0];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string command = argv[1];
  const std::string dir = argv[2];
  const std::string arg3 = argc > 3 ? argv[3] : "";
  if (command == "append" && argc == 6) {
    start(dir, "");
    const int count = std::atoi(argv[4]);
    const std::string pad(static_cast<std::size_t>(std::atoi(argv[5])), 'p');
    for (int i = 0; i < count; ++i)
      info("test", "Line.", object({{"w", arg3}, {"n", i}, {"pad", pad}}));
    return 0;
  }
  if (command == "critical") {
    start(dir, arg3);
    info("app", "Before.");
    critical("app", "Process failed.", object({{"error", "boom"}}));
    flush();
    return 0;
  }
  if (command == "start") {
    start(dir, arg3);
    // Long enough for the reports of earlier runs to leave; the test waits for them itself.
    sleep(5);
    return 0;
  }
  if (command == "throw") {
    start(dir, arg3);
    std::thread([] {
      vornalith::base::set_thread_name("worker-one");
      throw std::runtime_error("broken invariant 42");
    }).join();
    return 0;
  }
  if (command == "segv") {
    start(dir, arg3);
    std::thread([] { raise(SIGSEGV); }).join();
    return 0;
  }
  if (command == "overflow") {
    start(dir, arg3);
    std::fflush(stdout);
    return deep(1) == 0 ? 0 : 1;
  }
  if (command == "export") {
    start(dir, "");
    info("app", "Exporting.");
    auto written = export_logs(arg3);
    if (!written) {
      std::fprintf(stderr, "%s\n", written.error().what().c_str());
      return 1;
    }
    for (const auto& name : written.value())
      std::printf("%s\n", name.c_str());
    return 0;
  }
  if (command == "diagnostics") {
    if (chdir(dir.c_str()) != 0) return 3;
    namespace diagnostics = vornalith::diagnostics;
    diagnostics::init(arg3, "0.4.10");
    diagnostics::init("other", "9.9.9");
    const auto error = vornalith::Error("connection reset").context("read frame");
    diagnostics::failure("net", "Signaling disconnected.", error);
    diagnostics::fatal(error.context("serve"));
    auto path = diagnostics::export_logs();
    if (!path) return 4;
    std::printf("%s\n", path.value().c_str());
    return 0;
  }
  return 2;
}
