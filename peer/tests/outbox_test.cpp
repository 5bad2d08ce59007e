// The outbox against a scripted set of channels: order of service, the limit for other channels
// once one is blocked, writers that gave up, vanished channels and deferred closes.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "peer/outbox.hpp"
#include "rt/semaphore.hpp"

namespace vornalith::peer {
namespace {

struct FakeChannel {
  std::size_t buffered = 0;
  bool refuse = false;  // kNotWritten
  std::string error;    // kError when set
};

class FakeChannels : public ChannelAccess {
 public:
  std::map<rtc::ChannelId, FakeChannel> channels;
  std::vector<std::pair<rtc::ChannelId, std::size_t>> written;  // channel, size
  std::vector<std::string> log;                                 // "write 1", "close 1"

  std::optional<std::size_t> buffered_amount(rtc::ChannelId id) override {
    auto it = channels.find(id);
    if (it == channels.end()) return std::nullopt;
    return it->second.buffered;
  }
  rtc::WriteResult write(rtc::ChannelId id, std::span<const std::uint8_t> bytes, bool) override {
    auto& c = channels.at(id);
    if (c.refuse) return {rtc::WriteStatus::kNotWritten, {}};
    if (!c.error.empty()) return {rtc::WriteStatus::kError, c.error};
    written.emplace_back(id, bytes.size());
    log.push_back("write " + std::to_string(id));
    return {};
  }
  void close_channel(rtc::ChannelId id) override { log.push_back("close " + std::to_string(id)); }
};

// A queued write and the writer's end of its reply.
struct Pending {
  rt::OneshotReceiver<WriteOutcome> reply;
  bool answered() { return peeked().has_value(); }
  std::optional<WriteOutcome> peeked() {
    if (!value) value = reply.try_recv();
    return value;
  }
  std::optional<WriteOutcome> value;
};

Pending queue(Outbox& outbox, FakeChannels& channels, rtc::ChannelId id, std::size_t size,
              rt::Semaphore* budget = nullptr) {
  auto pair = rt::oneshot<WriteOutcome>();
  Message m{std::vector<std::uint8_t>(size), {}, std::move(pair.first), true};
  if (budget) m.permit = *budget->try_acquire(std::max<std::size_t>(size, 1));
  outbox.command(Command{Command::Write{id, std::move(m)}}, channels, nullptr);
  return Pending{std::move(pair.second), std::nullopt};
}

TEST(Outbox, OneChannelKeepsOrderAndBlockedChannelGoesFirstNextTime) {
  Outbox outbox;
  FakeChannels ch;
  ch.channels[1] = {};
  ch.channels[2] = {};
  auto a = queue(outbox, ch, 2, 10);
  auto b = queue(outbox, ch, 2, 20);
  ch.channels[2].refuse = true;
  outbox.flush(ch);
  EXPECT_EQ(outbox.blocked(), std::optional<rtc::ChannelId>(2));
  EXPECT_FALSE(a.answered());
  ch.channels[2].refuse = false;
  auto c = queue(outbox, ch, 1, 5);
  outbox.flush(ch);
  // Channel 2 was blocked, so it is served before channel 1 despite the map's order.
  EXPECT_EQ(ch.log, (std::vector<std::string>{"write 2", "write 2", "write 1"}));
  EXPECT_EQ(ch.written[0].second, 10u);
  EXPECT_EQ(ch.written[1].second, 20u);
  EXPECT_EQ(a.peeked(), std::optional<WriteOutcome>(WriteOutcome()));
  EXPECT_TRUE(b.answered() && c.answered());
  EXPECT_TRUE(outbox.empty());
}

// Once a channel is blocked, later channels send only within the 32 KiB rule; channels served
// before the block are not limited.
TEST(Outbox, OtherChannelsKeepWithinTheLimitOnceOneIsBlocked) {
  struct Case {
    std::size_t buffered, size;
    bool sent;
  };
  for (Case c : {Case{0, kBlockedPeerLimit, true}, Case{1, kBlockedPeerLimit, false},
                 Case{30'000, 2'768, true}, Case{30'000, 2'769, false}, Case{SIZE_MAX, 1, false}}) {
    SCOPED_TRACE(std::to_string(c.buffered) + " + " + std::to_string(c.size));
    Outbox outbox;
    FakeChannels ch;
    ch.channels[1] = {0, true, {}};  // blocked, and first in the map
    ch.channels[2] = {c.buffered, false, {}};
    auto blocked = queue(outbox, ch, 1, 100);
    auto other = queue(outbox, ch, 2, c.size);
    outbox.flush(ch);
    EXPECT_EQ(other.answered(), c.sent);
    EXPECT_FALSE(blocked.answered());
  }
  // Channel 0 comes before the blocked one: no limit applies to it.
  Outbox outbox;
  FakeChannels ch;
  ch.channels[0] = {100'000, false, {}};
  ch.channels[1] = {0, true, {}};
  auto first = queue(outbox, ch, 0, 100'000);
  auto blocked = queue(outbox, ch, 1, 1);
  outbox.flush(ch);
  EXPECT_TRUE(first.answered());
}

TEST(Outbox, GivenUpWritesAreDiscardedAndTheirBudgetReturns) {
  Outbox outbox;
  FakeChannels ch;
  ch.channels[1] = {};
  rt::Semaphore budget(kWriteBudget);
  auto gone = queue(outbox, ch, 1, 1000, &budget);
  auto kept = queue(outbox, ch, 1, 0, &budget);
  EXPECT_EQ(budget.available(), kWriteBudget - 1001);
  gone.reply.close();
  outbox.flush(ch);
  ASSERT_EQ(ch.written.size(), 1u);
  EXPECT_EQ(ch.written[0].second, 0u);  // only the empty message, which held one permit
  EXPECT_TRUE(kept.answered());
  EXPECT_EQ(budget.available(), kWriteBudget);
}

TEST(Outbox, FailuresReachTheirWritersOnly) {
  Outbox outbox;
  FakeChannels ch;
  ch.channels[1] = {0, false, "stream reset"};
  auto missing = queue(outbox, ch, 7, 10);
  auto failing = queue(outbox, ch, 1, 10);
  outbox.flush(ch);
  EXPECT_EQ(missing.peeked(), std::optional<WriteOutcome>(closed()));
  EXPECT_EQ(failing.peeked(),
            std::optional<WriteOutcome>(IoError{IoError::Kind::kOther, "stream reset"}));
}

TEST(Outbox, CloseWaitsForQueuedMessages) {
  Outbox outbox;
  FakeChannels ch;
  ch.channels[1] = {0, true, {}};
  ch.channels[2] = {};
  auto waiting = queue(outbox, ch, 1, 10);
  outbox.command(Command{Command::CloseChannel{1}}, ch, nullptr);
  outbox.command(Command{Command::CloseChannel{2}}, ch, nullptr);
  outbox.command(Command{Command::CloseChannel{9}}, ch, nullptr);  // unknown to the engine
  outbox.flush(ch);
  EXPECT_EQ(ch.log, (std::vector<std::string>{"close 2", "close 9"}));
  ch.channels[1].refuse = false;
  outbox.flush(ch);
  EXPECT_EQ(ch.log, (std::vector<std::string>{"close 2", "close 9", "write 1", "close 1"}));
  EXPECT_TRUE(outbox.empty());
}

TEST(Outbox, DroppedOutboxLeavesWritersUnanswered) {
  FakeChannels ch;
  ch.channels[1] = {0, true, {}};
  std::optional<Pending> pending;
  {
    Outbox outbox;
    pending.emplace(queue(outbox, ch, 1, 10));
    outbox.flush(ch);
  }
  // The writer sees its reply dropped, which Session::write turns into "the data channel closed".
  EXPECT_FALSE(pending->answered());
}

}  // namespace
}  // namespace vornalith::peer
