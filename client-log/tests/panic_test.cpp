#include "client-log/panic.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vornalith::client_log {
namespace {

std::string frames(int from, int to, const std::string& name) {
  std::string out;
  for (int i = from; i <= to; ++i)
    out += "  " + std::to_string(i) + ": " + name + std::to_string(i) +
           "\n             at /bin/x+0x1\n";
  return out;
}

TEST(PanicStack, StartsAfterTheLastMachineryFrame) {
  const std::string machinery =
      "   0: vornalith::client_log::detail::capture_stack[abi:cxx11]()\n"
      "   1: vornalith::client_log::detail::panic_record(x)\n"
      "             at /bin/x+0x1\n"
      "   2: __cxxabiv1::__terminate(void (*)())\n"
      "   3: std::terminate()\n"
      "   4: __cxa_throw\n";
  const std::string own = frames(5, 9, "app::run");
  EXPECT_EQ(detail::trim_stack(machinery + own), own);
  // A signal reaches the hook through the kernel's trampoline and abort.
  const std::string by_signal =
      "   0: vornalith::client_log::detail::capture_stack()\n"
      "   1: vornalith::client_log::detail::panic_signal(int)\n"
      "   2: __restore_rt\n   3: raise\n   4: abort\n";
  EXPECT_EQ(detail::trim_stack(by_signal + own), own);
}

TEST(PanicStack, KeptWholeWithoutMachineryInTheFirstThirtyFrames) {
  const std::string trace =
      frames(0, 29, "app::f") + "  30: std::terminate()\n" + frames(31, 40, "app::g");
  EXPECT_EQ(detail::trim_stack(trace), trace);
  const std::string no_frames = "not a trace\n  x: y\n";
  EXPECT_EQ(detail::trim_stack(no_frames), no_frames);
}

TEST(PanicStack, CaptureNamesTheFrames) {
  const std::string trace = detail::capture_stack();
  EXPECT_NE(trace.find(": vornalith::client_log::detail::capture_stack"), std::string::npos)
      << trace;
  // The program's own exported functions are named too.
  EXPECT_NE(trace.find(": testing::Test::Run()"), std::string::npos) << trace;
}

}  // namespace
}  // namespace vornalith::client_log
