// Helpers shared by the capture tests.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

extern "C" {
#include <libavutil/frame.h>
}

namespace vornalith::capture::testing_support {

// FNV-1a over the visible bytes of one plane (rows of `row_bytes`, padding left out).
inline std::uint64_t plane_hash(const AVFrame& f, int plane, int row_bytes, int rows) {
  std::uint64_t h = 1469598103934665603ull;
  for (int y = 0; y < rows; ++y) {
    const std::uint8_t* r = f.data[plane] + y * f.linesize[plane];
    for (int x = 0; x < row_bytes; ++x)
      h = (h ^ r[x]) * 1099511628211ull;
  }
  return h;
}

// Sets an environment variable for one scope and restores the old value.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace vornalith::capture::testing_support
