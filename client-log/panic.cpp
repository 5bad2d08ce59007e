#include "client-log/panic.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <signal.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>

#include "client-log/client_log.hpp"
#include "client-log/detail/threads.hpp"
#include "client-log/reporter.hpp"

namespace vornalith::client_log {
namespace detail {
namespace {

constexpr int kMaxFrames = 128;

constexpr std::array<int, 5> kFatalSignals{SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// Function names that belong to the way a fault reaches the hook, not to the program's code.
constexpr std::array<std::string_view, 18> kMachinery{
    "client_log::detail::panic_",
    "client_log::detail::capture_stack",
    ": backtrace",
    ": __cxxabiv1::__terminate",
    ": std::terminate",
    ": __cxa_throw",
    ": __cxa_rethrow",
    ": __cxa_call_terminate",
    ": __gxx_personality",
    ": _Unwind_",
    ": __restore_rt",
    ": raise",
    ": gsignal",
    ": abort",
    ": __pthread_kill",
    ": pthread_kill",
    ": __assert_fail",
    ": killpg",
};

// A frame line is indentation, one or more digits, then ": ".
bool is_frame_line(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
    ++i;
  const std::size_t digits = i;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9')
    ++i;
  return i > digits && line.compare(i, 2, ": ") == 0;
}

std::string demangled(const char* name) {
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || !out) return name;
  std::string result = out;
  std::free(out);
  return result;
}

std::terminate_handler previous_terminate = nullptr;
std::array<struct sigaction, kFatalSignals.size()> previous_actions{};

// Set once this thread has recorded its fault, so that the abort of the previous terminate
// handler (or a fault inside the hook) goes straight to the previous handlers.
thread_local bool panicked = false;

std::string exception_message() {
  const std::exception_ptr current = std::current_exception();
  if (!current) return "terminate called without an active exception";
  try {
    std::rethrow_exception(current);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s;
  } catch (...) {
    return "exception of a type that carries no message";
  }
}

}  // namespace

// The hook's own functions have external linkage so that their frames carry names to trim by.
void panic_record(const std::string& message) {
  if (panicked || writing()) return;
  panicked = true;
  Value::Object fields;
  const std::string thread = thread_name();
  if (!thread.empty()) fields.emplace("thread", thread);
  fields.emplace(
      "error",
      object({{"message", message}, {"name", "Panic"}, {"stack", trim_stack(capture_stack())}}));
  // The fault machinery reports no place of the fault, so the record has no location.
  write(kCritical, "app", "Panic.", std::nullopt, std::move(fields));
  if (Reporter* r = reporter()) r->flush();
}

void panic_terminate() {
  if (!panicked) panic_record(exception_message());
  if (previous_terminate) previous_terminate();
  std::abort();
}

void panic_signal(int sig, siginfo_t*, void*) {
  if (!panicked && !writing()) {
    const char* name = sigabbrev_np(sig);
    panic_record(std::string("fatal signal SIG") + (name ? name : std::to_string(sig).c_str()));
  }
  // Hand the signal to whatever handled it before: re-raised now, delivered once this returns
  // (a fault re-executes its instruction and faults again).
  for (std::size_t i = 0; i < kFatalSignals.size(); ++i)
    if (kFatalSignals[i] == sig) sigaction(sig, &previous_actions[i], nullptr);
  raise(sig);
}

std::string capture_stack() {
  std::array<void*, kMaxFrames> frames{};
  const int n = backtrace(frames.data(), kMaxFrames);
  std::string out;
  for (int i = 0; i < n; ++i) {
    // A return address may lie just past its function when the call was the function's last
    // instruction (a call that never returns), so the caller's frames are looked up one byte back.
    char* const pc = static_cast<char*>(frames[i]) - (i > 0 ? 1 : 0);
    Dl_info info{};
    const bool known = dladdr(pc, &info) != 0;
    char number[16];
    std::snprintf(number, sizeof number, "%4d: ", i);
    out += number;
    out += known && info.dli_sname ? demangled(info.dli_sname) : "<unknown>";
    out += '\n';
    if (known && info.dli_fname) {
      char offset[32];
      std::snprintf(offset, sizeof offset, "+0x%zx",
                    static_cast<std::size_t>(pc - static_cast<char*>(info.dli_fbase)));
      out += "             at ";
      out += info.dli_fname;
      out += offset;
      out += '\n';
    }
  }
  return out;
}

std::string trim_stack(std::string_view trace) {
  std::size_t start = 0;
  bool previous_machinery = false;
  int frames = 0;
  std::size_t pos = 0;
  while (pos < trace.size()) {
    std::size_t end = trace.find('\n', pos);
    if (end == std::string_view::npos) end = trace.size();
    const std::string_view line = trace.substr(pos, end - pos);
    if (is_frame_line(line)) {
      if (++frames > kPanicFrameWindow) break;
      if (previous_machinery) start = pos;
      previous_machinery = false;
      for (std::string_view marker : kMachinery)
        if (line.find(marker) != std::string_view::npos) previous_machinery = true;
    }
    pos = end + 1;
  }
  return std::string(trace.substr(start));
}

}  // namespace detail

void record_panics() {
  static std::once_flag once;
  std::call_once(once, [] {
    detail::previous_terminate = std::set_terminate(detail::panic_terminate);
    // Load the unwinder now: its first use allocates, which must not first happen in a handler.
    void* warm[1];
    backtrace(warm, 1);
    for (std::size_t i = 0; i < detail::kFatalSignals.size(); ++i) {
      struct sigaction action {};
      action.sa_sigaction = detail::panic_signal;
      action.sa_flags = SA_SIGINFO;
      sigemptyset(&action.sa_mask);
      sigaction(detail::kFatalSignals[i], &action, &detail::previous_actions[i]);
    }
  });
}

}  // namespace vornalith::client_log
