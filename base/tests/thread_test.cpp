#include "base/thread.hpp"

#include <pthread.h>

#include <future>
#include <memory>

#include <gtest/gtest.h>

namespace vornalith::base {
namespace {

TEST(Thread, SpawnedThreadsCarryTheirNames) {
  std::promise<std::pair<std::string, std::string>> seen;
  auto thread = spawn_thread("a-name-longer-than-fifteen", [&] {
    char kernel[16] = {};
    pthread_getname_np(pthread_self(), kernel, sizeof kernel);
    seen.set_value({thread_name(), kernel});
  });
  ASSERT_TRUE(thread.ok());
  thread.value().join();
  auto [logged, kernel] = seen.get_future().get();
  EXPECT_EQ(logged, "a-name-longer-than-fifteen");
  EXPECT_EQ(kernel, "a-name-longer-t");
  EXPECT_EQ(thread_name(), "main");

  auto detached = std::make_shared<std::promise<std::string>>();
  auto name = detached->get_future();
  ASSERT_TRUE(spawn_detached("detached", [detached] { detached->set_value(thread_name()); }).ok());
  EXPECT_EQ(name.get(), "detached");
}

}  // namespace
}  // namespace vornalith::base
