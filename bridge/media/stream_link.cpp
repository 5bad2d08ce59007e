#include "bridge/media/stream_link.hpp"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

namespace vornalith::bridge::stream {

namespace {
class SteadyTime final : public TimeSource {
 public:
  Clock::time_point now() override { return Clock::now(); }
};
}  // namespace

TimeSource& steady_time() {
  static SteadyTime time;
  return time;
}

Error panicked(std::string_view kind, std::string_view what) {
  return Error("the " + std::string(kind) + " stream panicked: " + std::string(what));
}

void spawn_failed() {
  std::fputs("failed to spawn thread\n", stderr);
  std::exit(1);
}

}  // namespace vornalith::bridge::stream
