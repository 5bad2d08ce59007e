#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "client/bridge/bridge.hpp"
#include "client/bridge/mailbox.hpp"

namespace vornalith::bridge {
namespace {

using namespace std::chrono_literals;

Request keyframe(std::uint64_t stream) {
  return request::Keyframe{stream};
}

TEST(Mailbox, RefusesPastItsCapacityButNeverATeardown) {
  Mailbox mailbox;
  for (std::uint64_t i = 0; i < kMailboxCapacity; ++i)
    ASSERT_TRUE(mailbox.send(keyframe(i)));
  EXPECT_FALSE(mailbox.send(keyframe(99)));
  mailbox.tear_down(Teardown::stop(7));
  // The stop comes after every request accepted before it.
  for (std::uint64_t i = 0; i < kMailboxCapacity; ++i) {
    auto next = mailbox.next();
    ASSERT_TRUE(next);
    EXPECT_EQ(*next, keyframe(i));
  }
  EXPECT_EQ(mailbox.next(), Request(request::Stop{7}));
}

TEST(Mailbox, TeardownsKeepTheirPlaceAndRepeatsAreWrittenOnce) {
  Mailbox mailbox;
  ASSERT_TRUE(mailbox.send(keyframe(1)));
  mailbox.tear_down(Teardown::release(4));
  ASSERT_TRUE(mailbox.send(keyframe(2)));
  mailbox.tear_down(Teardown::stop(9));
  mailbox.tear_down(Teardown::stop(9));
  ASSERT_TRUE(mailbox.send(keyframe(3)));
  const std::vector<Request> expected = {keyframe(1), request::Release{4}, keyframe(2),
                                         request::Stop{9}, keyframe(3)};
  for (const auto& want : expected) {
    auto next = mailbox.next();
    ASSERT_TRUE(next);
    EXPECT_EQ(*next, want);
  }
}

TEST(Mailbox, CloseDiscardsWhatIsQueuedAndWakesTheWriter) {
  Mailbox mailbox;
  std::optional<Request> got = keyframe(0);
  std::thread writer([&] { got = mailbox.next(); });
  std::this_thread::sleep_for(20ms);  // let the writer wait; the close must wake it either way
  mailbox.close();
  writer.join();
  EXPECT_FALSE(got);
  EXPECT_FALSE(mailbox.send(keyframe(1)));
  mailbox.tear_down(Teardown::stop(1));
  EXPECT_FALSE(mailbox.next());
}

TEST(RestartDelay, DoublesToThirtyTwoSecondsAndResetsAfterALongRun) {
  struct Step {
    std::chrono::milliseconds run;
    std::chrono::seconds delay;
  };
  const std::vector<Step> steps = {
      {100ms, 1s},   {100ms, 2s}, {1s, 4s}, {1s, 8s},  {1s, 16s}, {1s, 32s},
      {1s, 32s},     {61s, 1s},   {1s, 2s}, {60s, 4s},  // exactly 60 s is still a quick end
      {60001ms, 1s},
  };
  unsigned quick_ends = 0;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(restart_delay(quick_ends, steps[i].run), steps[i].delay) << "step " << i;
  }
}

}  // namespace
}  // namespace vornalith::bridge
