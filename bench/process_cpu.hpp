// CPU time of the whole process, every thread, user and system together (getrusage), for
// benchmarks whose work runs on runtime threads rather than the benchmark's own.
#pragma once

#include <sys/resource.h>

namespace vornalith::bench {

inline double process_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// CPU seconds of the process since construction.
class ProcessCpu {
 public:
  ProcessCpu() : start_(process_cpu_seconds()) {}
  double seconds() const { return process_cpu_seconds() - start_; }

 private:
  double start_;
};

}  // namespace vornalith::bench
