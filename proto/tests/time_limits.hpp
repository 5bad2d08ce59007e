// Time limits of the tests' waits on programs outside the test process: X servers, compositors,
// PipeWire, the desktop portal, browsers, aiortc, coturn, and the project's own programs started
// as processes.
//
// Every such wait is a wait for an event (a line, a file, a frame, a name on the bus) that gives up
// at a limit. A limit at its call site is sized for a loaded two-core machine, and one factor
// scales them all: the environment variable VORNALITH_TEST_TIME_SCALE (a number, 1 when unset),
// which CI raises for slower builds. The Python and JavaScript drivers read the same variable
// through time_limits.py and time_limits.mjs beside this file.
//
// A wait that runs out says how long it waited, its limit and the machine's load average
// (`waited`), so that a failing log tells a slow machine from a fault.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace vornalith::test_time {

inline constexpr const char* kScaleVariable = "VORNALITH_TEST_TIME_SCALE";
// A factor outside this range is a typo; it is clamped rather than trusted.
inline constexpr double kMinScale = 1.0;
inline constexpr double kMaxScale = 50.0;

// The factor of every limit, read once.
inline double scale() {
  static const double factor = [] {
    const char* text = std::getenv(kScaleVariable);
    if (text == nullptr || *text == '\0') return kMinScale;
    char* end = nullptr;
    const double read = std::strtod(text, &end);
    if (end == text || !(read >= kMinScale)) return kMinScale;
    return read > kMaxScale ? kMaxScale : read;
  }();
  return factor;
}

// `base` (sized for a loaded two-core machine) times the factor.
template <class Rep, class Period>
std::chrono::milliseconds limit(std::chrono::duration<Rep, Period> base) {
  const auto ms = std::chrono::duration_cast<std::chrono::duration<double, std::milli>>(base);
  return std::chrono::milliseconds(
      static_cast<std::chrono::milliseconds::rep>(ms.count() * scale()));
}

// The first three fields of /proc/loadavg ("?" where it cannot be read).
inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  if (!(in >> one >> five >> fifteen)) return "?";
  return one + " " + five + " " + fifteen;
}

// For a failure message: "after 12.3 s of a 20.0 s limit (time scale 1, load average ...)".
inline std::string waited(std::chrono::steady_clock::time_point since,
                          std::chrono::milliseconds limit) {
  const double spent =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
  char text[160];
  std::snprintf(text, sizeof text,
                "after %.1f s of a %.1f s limit (time scale %g, load average %s)", spent,
                std::chrono::duration<double>(limit).count(), scale(), load_average().c_str());
  return text;
}

// A limit started now: `passed()` once it has run out, `report()` for the failure message.
class Deadline {
 public:
  template <class Rep, class Period>
  explicit Deadline(std::chrono::duration<Rep, Period> base)
      : start_(std::chrono::steady_clock::now()), limit_(test_time::limit(base)) {}

  std::chrono::steady_clock::time_point at() const { return start_ + limit_; }
  bool passed() const { return std::chrono::steady_clock::now() >= at(); }
  // What is left, zero once passed.
  std::chrono::milliseconds left() const {
    const auto rest = at() - std::chrono::steady_clock::now();
    return rest.count() > 0 ? std::chrono::ceil<std::chrono::milliseconds>(rest)
                            : std::chrono::milliseconds(0);
  }
  std::chrono::milliseconds limit() const { return limit_; }
  std::string report() const { return waited(start_, limit_); }

 private:
  std::chrono::steady_clock::time_point start_;
  std::chrono::milliseconds limit_;
};

}  // namespace vornalith::test_time
