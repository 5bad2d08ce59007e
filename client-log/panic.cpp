#include "client-log/panic.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/thread.hpp"
#include "client-log/client_log.hpp"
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

// A fatal signal may arrive anywhere, inside malloc or holding the log's lock, so its handler does
// only what is safe there: it writes the signal and the raw frames with write(2) into the crash
// note, a file whose name was prepared before, and the next start of the program turns the note
// into the "Panic." record. The first fatal signal of the process wins.
std::atomic<bool> signal_seen{false};
constexpr std::size_t kNotePathSize = 4096;
char note_path[kNotePathSize] = {};
// Room for the handler on a stack overflow (the faulting thread's own stack is used up).
constexpr std::size_t kAltStackSize = 64 * 1024;
alignas(16) char alt_stack[kAltStackSize];

void write_all(int fd, const char* text, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, text, size);
    if (n <= 0) return;
    text += n;
    size -= static_cast<std::size_t>(n);
  }
}

void write_text(int fd, const char* text) {
  write_all(fd, text, std::strlen(text));
}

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
  const std::string thread = base::thread_name();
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
  // An abort that follows a recorded uncaught exception is not a second fault.
  if (!panicked && !signal_seen.exchange(true) && note_path[0] != '\0') {
    const int fd = ::open(note_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      write_text(fd, "fatal signal SIG");
      const char* name = sigabbrev_np(sig);  // a pointer into a constant table
      if (name) {
        write_text(fd, name);
      } else {
        char digits[12];
        std::size_t n = 0;
        for (int v = sig; v > 0 && n < sizeof digits; v /= 10)
          digits[sizeof digits - 1 - n++] = static_cast<char>('0' + v % 10);
        write_all(fd, digits + sizeof digits - n, n);
      }
      write_text(fd, "\n");
      // The unwinder was loaded at installation, so backtrace allocates nothing now, and
      // backtrace_symbols_fd writes each frame straight to the file.
      std::array<void*, kMaxFrames> frames{};
      const int count = backtrace(frames.data(), kMaxFrames);
      backtrace_symbols_fd(frames.data(), count, fd);
      ::close(fd);
    }
  }
  // Hand the signal to whatever handled it before: re-raised now, delivered once this returns
  // (a fault re-executes its instruction and faults again).
  for (std::size_t i = 0; i < kFatalSignals.size(); ++i)
    if (kFatalSignals[i] == sig) sigaction(sig, &previous_actions[i], nullptr);
  raise(sig);
}

// One line of backtrace_symbols_fd, "module(symbol+0xoff) [0xaddress]" (symbol and offset may be
// missing), as the frame lines of capture_stack.
std::string frame_of_symbols_line(int index, std::string_view line) {
  char number[16];
  std::snprintf(number, sizeof number, "%4d: ", index);
  std::string out = number;
  const std::size_t open = line.find('(');
  const std::size_t close = line.find(')', open == std::string_view::npos ? 0 : open);
  std::string_view module = line.substr(0, open);
  std::string symbol;
  std::string offset;
  if (open != std::string_view::npos && close != std::string_view::npos) {
    std::string_view inside = line.substr(open + 1, close - open - 1);
    const std::size_t plus = inside.rfind('+');
    symbol = std::string(inside.substr(0, plus));
    if (plus != std::string_view::npos) offset = std::string(inside.substr(plus));
  }
  out += symbol.empty() ? "<unknown>" : demangled(symbol.c_str());
  out += '\n';
  if (!module.empty()) {
    out += "             at ";
    out += module;
    if (symbol.empty()) out += offset;
    out += '\n';
  }
  return out;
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

namespace detail {

void set_crash_note(const std::filesystem::path& path) {
  const std::string text = path.string();
  if (text.size() >= kNotePathSize) return;
  std::memcpy(note_path, text.c_str(), text.size() + 1);
}

void record_crash_note(const std::filesystem::path& path) {
  std::error_code ignored;
  if (!std::filesystem::is_regular_file(path, ignored)) return;
  std::ifstream in(path);
  std::string message;
  std::getline(in, message);
  std::string stack;
  std::string line;
  for (int index = 0; std::getline(in, line); ++index)
    stack += frame_of_symbols_line(index, line);
  std::filesystem::remove(path, ignored);
  if (message.empty()) return;
  Value error =
      stack.empty()
          ? object({{"message", message}, {"name", "Panic"}})
          : object({{"message", message}, {"name", "Panic"}, {"stack", trim_stack(stack)}});
  Value::Object fields;
  fields.emplace("error", std::move(error));
  write(kCritical, "app", "Panic.", std::nullopt, std::move(fields));
}

}  // namespace detail

void record_panics() {
  static std::once_flag once;
  std::call_once(once, [] {
    detail::previous_terminate = std::set_terminate(detail::panic_terminate);
    // Load the unwinder now: its first use allocates, which must not first happen in a handler.
    void* warm[1];
    backtrace(warm, 1);
    // A stack overflow leaves no stack for the handler: on the thread that installs the hook
    // (normally the main thread) it runs on a stack of its own.
    stack_t alternate{};
    alternate.ss_sp = detail::alt_stack;
    alternate.ss_size = detail::kAltStackSize;
    sigaltstack(&alternate, nullptr);
    for (std::size_t i = 0; i < detail::kFatalSignals.size(); ++i) {
      struct sigaction action {};
      action.sa_sigaction = detail::panic_signal;
      action.sa_flags = SA_SIGINFO | SA_ONSTACK;
      sigemptyset(&action.sa_mask);
      sigaction(detail::kFatalSignals[i], &action, &detail::previous_actions[i]);
    }
  });
}

}  // namespace vornalith::client_log
