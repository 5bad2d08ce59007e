// How an association ends: graceful shutdown with data still moving either way, ABORT sent and
// received, and a peer that stops answering, in virtual time.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "rtc/detail/sctp_wire.hpp"
#include "rtc/sctp_association.hpp"
#include "rtc/tests/sctp_sim.hpp"

namespace vornalith::rtc {
namespace {

using namespace std::chrono_literals;
using detail::ChunkType;
using testing::messages_of;
using testing::numbered;
using testing::SctpSim;

constexpr const char* kShutDown = "SCTP association shut down";
constexpr const char* kLost = "SCTP association lost";

std::vector<ChunkType> chunk_types(const Bytes& packet) {
  std::vector<ChunkType> out;
  detail::TlvWalker walker(std::span<const uint8_t>(packet).subspan(detail::kSctpCommonHeaderSize));
  while (auto chunk = walker.next_chunk())
    out.push_back(static_cast<ChunkType>(chunk->type));
  return out;
}

bool carries(const Bytes& packet, ChunkType type) {
  for (ChunkType t : chunk_types(packet))
    if (t == type) return true;
  return false;
}

// The reasons of every SctpClosed among the events.
std::vector<std::string> closings(const std::vector<SctpEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events)
    if (auto* c = std::get_if<SctpClosed>(&e)) out.push_back(c->reason);
  return out;
}

// Every message arrived once, whole and in order.
void expect_all_in_order(const std::vector<SctpEvent>& events, uint32_t count, size_t size,
                         const std::string& what) {
  auto got = messages_of(events);
  ASSERT_EQ(got.size(), count) << what;
  for (uint32_t i = 0; i < count; ++i)
    ASSERT_EQ(got[i].bytes, numbered(i, size)) << what << ": message " << i;
}

// Whatever the side, once closed it asks for no timer and takes nothing more.
void expect_finished(SctpAssociation& sctp, const std::string& what) {
  EXPECT_TRUE(sctp.closed()) << what;
  EXPECT_FALSE(sctp.deadline()) << what << ": a timer still runs";
  EXPECT_EQ(sctp.send(0, 51, Bytes{1}), SctpSendResult::kClosed) << what;
}

// One side asks to shut down right after queueing its messages while the other still has its own
// queue to send; both queues arrive in full before both sides report a graceful end. Loss and
// reordering on both paths make the shutdown chunks go missing too.
TEST(SctpShutdown, GracefulShutdownDeliversWhatIsStillInFlightBothWays) {
  struct Case {
    const char* name;
    bool initiator_is_a;
    double loss;
    uint64_t seeds;
  };
  const Case cases[] = {
      {"a shuts down, clean path", true, 0, 1},
      {"b shuts down, clean path", false, 0, 1},
      {"a shuts down, lossy path", true, 0.15, 40},
      {"b shuts down, lossy path", false, 0.15, 40},
  };
  constexpr uint32_t kMessages = 25;
  constexpr size_t kSize = 9000;
  for (const Case& c : cases) {
    for (uint64_t seed = 0; seed < c.seeds; ++seed) {
      std::string what = std::string(c.name) + ", seed " + std::to_string(seed);
      SctpSim sim(seed + 1);
      size_t a = sim.add_pair({seed % 2 == 0}, {seed % 2 == 0});
      for (size_t s : {a, a + 1}) {
        sim.side(s).out.delay = 20ms;
        sim.side(s).out.reorder = c.loss;
      }
      sim.connect_all();
      ASSERT_TRUE(sim.sctp(a).connected()) << what;
      for (size_t s : {a, a + 1}) {
        sim.side(s).out.loss = c.loss;
        for (uint32_t i = 0; i < kMessages; ++i)
          ASSERT_EQ(sim.sctp(s).send(3, 53, numbered(i, kSize)), SctpSendResult::kQueued) << what;
      }
      size_t initiator = c.initiator_is_a ? a : a + 1;
      sim.sctp(initiator).shutdown();
      EXPECT_EQ(sim.sctp(initiator).send(3, 53, Bytes{1}), SctpSendResult::kClosed) << what;
      ASSERT_TRUE(sim.run([&] { return sim.sctp(a).closed() && sim.sctp(a + 1).closed(); }, 300s))
          << what;
      for (size_t s : {a, a + 1}) {
        std::string side = what + (s == a ? ", side a" : ", side b");
        EXPECT_EQ(closings(sim.side(s).events), std::vector<std::string>{kShutDown}) << side;
        expect_all_in_order(sim.side(s == a ? a + 1 : a).events, kMessages, kSize, side);
        expect_finished(sim.sctp(s), side);
      }
    }
  }
}

// Each chunk of the shutdown exchange lost, a few times over: the timer resends the one that
// went missing and both sides still end gracefully.
TEST(SctpShutdown, ALostShutdownChunkIsResent) {
  struct Case {
    ChunkType lost;
    int times;
  };
  const Case cases[] = {
      {ChunkType::kShutdown, 1},         {ChunkType::kShutdown, 4},
      {ChunkType::kShutdownAck, 1},      {ChunkType::kShutdownAck, 3},
      {ChunkType::kShutdownComplete, 1}, {ChunkType::kShutdownComplete, 2},
  };
  for (const Case& c : cases) {
    std::string what = "chunk type " + std::to_string(static_cast<int>(c.lost)) + " lost " +
                       std::to_string(c.times) + " times";
    SctpSim sim;
    size_t a = sim.add_pair();
    sim.connect_all();
    ASSERT_TRUE(sim.sctp(a).connected());
    int dropped = 0;
    sim.drop = [&](size_t, const Bytes& packet) {
      if (dropped < c.times && carries(packet, c.lost)) {
        ++dropped;
        return true;
      }
      return false;
    };
    ASSERT_EQ(sim.sctp(a + 1).send(1, 53, numbered(0, 3000)), SctpSendResult::kQueued);
    sim.sctp(a).shutdown();
    ASSERT_TRUE(sim.run([&] { return sim.sctp(a).closed() && sim.sctp(a + 1).closed(); }, 300s))
        << what;
    EXPECT_EQ(dropped, c.times) << what;
    for (size_t s : {a, a + 1}) {
      EXPECT_EQ(closings(sim.side(s).events), std::vector<std::string>{kShutDown}) << what;
      expect_finished(sim.sctp(s), what);
    }
    expect_all_in_order(sim.side(a).events, 1, 3000, what);
  }
}

// Both sides ask to shut down at the same moment (RFC 9260 9.2: SHUTDOWNs cross).
TEST(SctpShutdown, BothSidesShutDownAtOnce) {
  SctpSim sim;
  size_t a = sim.add_pair();
  sim.connect_all();
  for (size_t s : {a, a + 1})
    ASSERT_EQ(sim.sctp(s).send(0, 53, numbered(0, 20000)), SctpSendResult::kQueued);
  sim.sctp(a).shutdown();
  sim.sctp(a + 1).shutdown();
  ASSERT_TRUE(sim.run([&] { return sim.sctp(a).closed() && sim.sctp(a + 1).closed(); }, 60s));
  for (size_t s : {a, a + 1}) {
    EXPECT_EQ(closings(sim.side(s).events), std::vector<std::string>{kShutDown});
    expect_all_in_order(sim.side(s).events, 1, 20000, "both");
    expect_finished(sim.sctp(s), "both");
  }
}

// ABORT ends both sides at once, whatever is in flight; the peer learns the reason.
TEST(SctpShutdown, AbortEndsBothSidesWithTheReason) {
  for (bool from_a : {true, false}) {
    SctpSim sim;
    size_t a = sim.add_pair();
    sim.side(a).out.delay = sim.side(a + 1).out.delay = 30ms;
    sim.connect_all();
    for (size_t s : {a, a + 1})
      for (uint32_t i = 0; i < 40; ++i)
        ASSERT_EQ(sim.sctp(s).send(2, 53, numbered(i, 20000)), SctpSendResult::kQueued);
    // Let data flow for a while, so that the abort cuts it off in the middle.
    sim.run([] { return false; }, 100ms);
    size_t aborter = from_a ? a : a + 1, other = from_a ? a + 1 : a;
    ASSERT_FALSE(sim.sctp(other).sender().idle());
    sim.sctp(aborter).abort("the viewer left");
    ASSERT_TRUE(sim.run([&] { return sim.sctp(other).closed(); }, 10s));
    EXPECT_EQ(closings(sim.side(aborter).events),
              std::vector<std::string>{"SCTP association aborted: the viewer left"});
    EXPECT_EQ(closings(sim.side(other).events),
              std::vector<std::string>{
                  "SCTP association aborted by the peer (cause 12: the viewer left)"});
    EXPECT_LT(messages_of(sim.side(other).events).size(), 40u);
    for (size_t s : {a, a + 1})
      expect_finished(sim.sctp(s), from_a ? "a aborts" : "b aborts");
  }
}

// An ABORT is believed only with the tag RFC 9260 8.5.1 asks for: ours, or with the T bit the
// peer's own. A stray or forged one is dropped and the association carries on.
TEST(SctpShutdown, AbortIsBelievedOnlyWithTheRightTag) {
  enum class Tag { kOurs, kPeers, kNobodys };
  struct Case {
    const char* name;
    Tag tag;
    uint8_t flags;
    bool believed;
  };
  const Case cases[] = {
      {"the peer's tag without the T bit", Tag::kPeers, 0, false},
      {"our own tag with the T bit", Tag::kOurs, detail::kFlagTagReflected, false},
      {"a tag nobody uses", Tag::kNobodys, 0, false},
      {"our own tag", Tag::kOurs, 0, true},
      {"the peer's tag with the T bit", Tag::kPeers, detail::kFlagTagReflected, true},
  };
  for (const Case& c : cases) {
    SctpSim sim;
    size_t a = sim.add_pair();
    // The ABORT goes to b. Packets from a carry b's own tag, packets from b carry a's.
    std::optional<uint32_t> tag_of_a, tag_of_b;
    sim.drop = [&](size_t from, const Bytes& packet) {
      if (!carries(packet, ChunkType::kInit)) {
        (from == a ? tag_of_b : tag_of_a) = detail::get32(packet.data() + 4);
      }
      return false;
    };
    sim.connect_all();
    ASSERT_TRUE(tag_of_a && tag_of_b);
    uint32_t tag = c.tag == Tag::kOurs    ? *tag_of_b
                   : c.tag == Tag::kPeers ? *tag_of_a
                                          : *tag_of_b ^ 0x5a5a5a5a;
    Bytes packet(detail::kSctpCommonHeaderSize);
    detail::set16(packet.data(), kSctpDefaultPort);
    detail::set16(packet.data() + 2, kSctpDefaultPort);
    detail::set32(packet.data() + 4, tag);
    detail::WireWriter w(packet);
    size_t at = w.begin_chunk(ChunkType::kAbort, c.flags);
    w.end(at);
    detail::put_checksum(packet);
    sim.sctp(a + 1).handle_packet(sim.now, packet);
    EXPECT_EQ(sim.sctp(a + 1).closed(), c.believed) << c.name;
    if (c.believed) continue;
    ASSERT_EQ(sim.sctp(a + 1).send(0, 53, numbered(7, 100)), SctpSendResult::kQueued);
    ASSERT_TRUE(sim.run([&] { return messages_of(sim.side(a).events).size() == 1; }, 5s))
        << c.name << ": the association stopped working";
  }
}

// A peer that stops answering in any phase: the timer of that phase backs off, doubling up to
// its limit, and after the last retransmission the association ends with the reason for that
// phase and runs no timer more.
TEST(SctpShutdown, APeerThatVanishesEndsTheAssociationAfterTheRetransmissionLimit) {
  enum class Phase { kSetup, kData, kShutdown };
  struct Case {
    const char* name;
    Phase phase;
    ChunkType resent;
    int transmissions;  // the first one and every retransmission
    const char* reason;
  };
  const Case cases[] = {
      {"during set-up", Phase::kSetup, ChunkType::kInit, 9, "SCTP association could not be set up"},
      {"with data in flight", Phase::kData, ChunkType::kIData, 11, kLost},
      {"during shutdown", Phase::kShutdown, ChunkType::kShutdown, 11, kLost},
  };
  constexpr Duration kBackOffLimit = 10s;
  for (const Case& c : cases) {
    SctpSim sim;
    size_t a = sim.add_pair();
    sim.side(a).out.delay = sim.side(a + 1).out.delay = 15ms;
    bool gone = false;
    std::vector<Instant> sent_at;  // transmissions of the chunk that goes unanswered
    sim.drop = [&](size_t from, const Bytes& packet) {
      if (!gone) return false;
      if (from == a && carries(packet, c.resent)) sent_at.push_back(sim.now);
      return true;
    };
    if (c.phase == Phase::kSetup) {
      gone = true;
      sim.sctp(a).connect(sim.now);
    } else {
      sim.connect_all();
      ASSERT_TRUE(sim.sctp(a).connected()) << c.name;
      // Some traffic first, so the RTO comes from real samples rather than the initial one.
      ASSERT_EQ(sim.sctp(a).send(0, 53, numbered(0, 30000)), SctpSendResult::kQueued);
      ASSERT_TRUE(sim.run([&] { return sim.sctp(a).sender().idle(); }, 10s)) << c.name;
      gone = true;
      if (c.phase == Phase::kData) {
        ASSERT_EQ(sim.sctp(a).send(0, 53, numbered(1, 100)), SctpSendResult::kQueued);
      } else {
        sim.sctp(a).shutdown();
      }
    }
    ASSERT_TRUE(sim.run([&] { return sim.sctp(a).closed(); }, 30min)) << c.name;
    EXPECT_EQ(closings(sim.side(a).events), std::vector<std::string>{c.reason}) << c.name;
    expect_finished(sim.sctp(a), c.name);
    ASSERT_EQ(sent_at.size(), static_cast<size_t>(c.transmissions)) << c.name;
    for (size_t i = 2; i < sent_at.size(); ++i) {
      Duration before = sent_at[i - 1] - sent_at[i - 2];
      EXPECT_EQ(sent_at[i] - sent_at[i - 1], std::min(2 * before, kBackOffLimit))
          << c.name << ": retransmission " << i;
    }
    // The association gave up one timeout after its last retransmission, not before.
    EXPECT_EQ(sim.now - sent_at.back(),
              std::min(2 * (sent_at.back() - sent_at[sent_at.size() - 2]), kBackOffLimit))
        << c.name;
  }
}

}  // namespace
}  // namespace vornalith::rtc
