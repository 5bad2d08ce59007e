#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "client/bridge/bridge.hpp"
#include "client/bridge/mailbox.hpp"
#include "proto/bridge/frame.hpp"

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

// A non-blocking pipe whose write end a mailbox writes directly.
struct DirectPipe {
  int read_end = -1;
  int write_end = -1;
  DirectPipe() {
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK) != 0) return;
    read_end = fds[0];
    write_end = fds[1];
  }
  ~DirectPipe() {
    ::close(read_end);
    ::close(write_end);
  }
  // The requests written to the pipe so far, in their order.
  std::vector<Request> written() const {
    std::vector<Request> out;
    FdSource source(read_end);
    for (;;) {
      auto frame = read<Request>(source);
      if (!frame || !*frame) break;
      out.push_back(std::move((*frame)->message));
    }
    return out;
  }
};

TEST(Mailbox, WritesARequestItselfOnlyWhenNothingIsQueuedOrBeingWrittenBeforeIt) {
  DirectPipe pipe;
  ASSERT_GE(pipe.write_end, 0);
  Mailbox mailbox;
  mailbox.write_directly(pipe.write_end);

  ASSERT_TRUE(mailbox.send(keyframe(1)));
  EXPECT_EQ(pipe.written(), std::vector<Request>{keyframe(1)});

  // A pending teardown comes first, so the request behind it waits for the writer.
  mailbox.tear_down(Teardown::stop(5));
  ASSERT_TRUE(mailbox.send(keyframe(2)));
  EXPECT_TRUE(pipe.written().empty());
  EXPECT_EQ(mailbox.next(), Request(request::Stop{5}));
  EXPECT_EQ(mailbox.next(), keyframe(2));
  // Nothing is queued, but the writer holds a request it has not written yet: a new one waits.
  ASSERT_TRUE(mailbox.send(keyframe(3)));
  EXPECT_TRUE(pipe.written().empty());
  EXPECT_EQ(mailbox.next(), keyframe(3));

  // The writer waits for more: the mailbox writes again, and the writer stays asleep.
  std::optional<Request> got = keyframe(0);
  std::thread writer([&] { got = mailbox.next(); });
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(mailbox.send(keyframe(4)));
  EXPECT_EQ(pipe.written(), std::vector<Request>{keyframe(4)});

  // Once direct writes stop, requests go to the writer.
  mailbox.stop_direct();
  ASSERT_TRUE(mailbox.send(keyframe(6)));
  writer.join();
  EXPECT_EQ(got, keyframe(6));
  EXPECT_TRUE(pipe.written().empty());
}

TEST(Mailbox, ARequestThatFindsThePipeFullIsQueuedNotLost) {
  DirectPipe pipe;
  ASSERT_GE(pipe.write_end, 0);
  const std::vector<std::uint8_t> filler(4096, 0);
  while (::write(pipe.write_end, filler.data(), filler.size()) > 0) {
  }
  while (::write(pipe.write_end, filler.data(), 1) > 0) {
  }
  Mailbox mailbox;
  mailbox.write_directly(pipe.write_end);
  ASSERT_TRUE(mailbox.send(keyframe(7)));
  EXPECT_EQ(mailbox.next(), keyframe(7));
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
