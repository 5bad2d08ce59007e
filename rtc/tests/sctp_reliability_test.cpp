// The association under loss, duplication, reordering and congestion, in virtual time.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "rtc/detail/sctp_wire.hpp"
#include "rtc/sctp_association.hpp"
#include "rtc/tests/sctp_sim.hpp"

namespace vornalith::rtc {
namespace {

using namespace std::chrono_literals;
using testing::index_of;
using testing::messages_of;
using testing::numbered;
using testing::SctpSim;

// The TSNs of the DATA and I-DATA chunks in a packet.
std::vector<uint32_t> data_tsns(const Bytes& packet) {
  std::vector<uint32_t> out;
  detail::TlvWalker walker(std::span<const uint8_t>(packet).subspan(detail::kSctpCommonHeaderSize));
  while (auto chunk = walker.next_chunk()) {
    if ((chunk->type == 0 || chunk->type == 64) && chunk->value.size() >= 4)
      out.push_back(detail::get32(chunk->value.data()));
  }
  return out;
}

// The loss that stalls usrsctp 0.9.5 for good: a SACK marks a chunk for fast retransmission,
// the fast retransmission is lost as well, and the T3 timer (long, after large RTT samples)
// runs out before anything else is resent.
TEST(SctpReliability, FastRetransmitLostThenT3DeliversEverything) {
  for (bool interleaving : {false, true}) {
    SctpSim sim;
    size_t a = sim.add_pair({interleaving}, {interleaving});
    sim.side(a).out.delay = sim.side(a + 1).out.delay = 300ms;
    sim.connect_all();
    ASSERT_TRUE(sim.sctp(a).connected());
    ASSERT_EQ(sim.sctp(a).interleaving(), interleaving);
    constexpr uint32_t kMessages = 60;
    for (uint32_t i = 0; i < kMessages; ++i)
      ASSERT_EQ(sim.sctp(a).send(1, 53, numbered(i, 1000)), SctpSendResult::kQueued);
    std::map<uint32_t, int> seen;
    std::optional<uint32_t> victim;
    sim.drop = [&](size_t from, const Bytes& packet) {
      if (from != a) return false;
      for (uint32_t tsn : data_tsns(packet)) {
        if (!victim && seen.size() == 8) victim = tsn;  // the ninth chunk sent
        int n = ++seen[tsn];
        if (victim && tsn == *victim && n <= 2) return true;
      }
      return false;
    };
    auto& got = sim.side(a + 1).events;
    ASSERT_TRUE(sim.run([&] { return messages_of(got).size() == kMessages; }, 60s));
    auto received = messages_of(got);
    for (uint32_t i = 0; i < kMessages; ++i)
      EXPECT_EQ(received[i].bytes, numbered(i, 1000)) << i;
    ASSERT_TRUE(victim);
    EXPECT_EQ(seen[*victim], 3) << "sent, fast-retransmitted, then resent after T3";
  }
}

struct Scenario {
  testing::PathConditions path;
  bool interleaving;
  std::vector<size_t> sizes;
};

Scenario random_scenario(uint64_t seed) {
  std::mt19937_64 r(seed);
  Scenario s;
  std::uniform_real_distribution<double> loss(0, 0.25), dup(0, 0.1), reorder(0, 0.3);
  s.path.delay = Duration(std::uniform_int_distribution<int64_t>(1, 80)(r) * 1'000'000);
  s.path.loss = loss(r);
  s.path.duplicate = dup(r);
  s.path.reorder = reorder(r);
  s.interleaving = seed % 2 == 0;
  size_t count = std::uniform_int_distribution<size_t>(5, 25)(r);
  for (size_t i = 0; i < count; ++i) {
    // Mostly small, some of several chunks, now and then a large one.
    size_t pick = std::uniform_int_distribution<size_t>(0, 9)(r);
    size_t size = pick < 6   ? std::uniform_int_distribution<size_t>(4, 1200)(r)
                  : pick < 9 ? std::uniform_int_distribution<size_t>(1200, 12000)(r)
                             : std::uniform_int_distribution<size_t>(12000, 70000)(r);
    s.sizes.push_back(size);
  }
  return s;
}

// Every message reaches the other side exactly once, in order per stream when ordered, through
// random loss, duplication and reordering in both directions.
TEST(SctpReliability, RandomLossDuplicationAndReorderingOverManySeeds) {
  constexpr uint64_t kSeeds = 1500;
  constexpr uint16_t kStreams = 3;
  for (bool unordered : {false, true}) {
    for (uint64_t seed = 0; seed < kSeeds; ++seed) {
      Scenario sc = random_scenario(seed);
      SctpSim sim(seed);
      size_t a = sim.add_pair({sc.interleaving}, {sc.interleaving});
      sim.side(a).out = sim.side(a + 1).out = sc.path;
      sim.connect_all();
      ASSERT_TRUE(sim.sctp(a).connected()) << "seed " << seed;
      SctpSendOptions options;
      options.unordered = unordered;
      for (uint32_t i = 0; i < sc.sizes.size(); ++i) {
        ASSERT_EQ(sim.sctp(a).send(static_cast<uint16_t>(i % kStreams), 53 + i % 2,
                                   numbered(i, sc.sizes[i]), options),
                  SctpSendResult::kQueued);
      }
      auto& got = sim.side(a + 1).events;
      bool done = sim.run([&] { return messages_of(got).size() >= sc.sizes.size(); }, 600s);
      // Let late duplicates arrive: nothing more may be delivered.
      sim.run([] { return false; }, 5s);
      auto received = messages_of(got);
      ASSERT_TRUE(done) << "seed " << seed << (unordered ? " unordered" : " ordered") << ": "
                        << received.size() << " of " << sc.sizes.size();
      ASSERT_EQ(received.size(), sc.sizes.size()) << "seed " << seed;
      std::set<uint32_t> indices;
      std::map<uint16_t, uint32_t> last_on_stream;
      for (const SctpMessage& m : received) {
        uint32_t i = index_of(m.bytes);
        ASSERT_LT(i, sc.sizes.size()) << "seed " << seed;
        ASSERT_TRUE(indices.insert(i).second) << "seed " << seed << ": message " << i << " twice";
        ASSERT_EQ(m.bytes, numbered(i, sc.sizes[i])) << "seed " << seed;
        ASSERT_EQ(m.stream, i % kStreams);
        ASSERT_EQ(m.ppid, 53 + i % 2);
        if (!unordered) {
          auto last = last_on_stream.find(m.stream);
          ASSERT_TRUE(last == last_on_stream.end() || last->second < i)
              << "seed " << seed << ": out of order on stream " << m.stream;
          last_on_stream[m.stream] = i;
        }
      }
    }
  }
}

// Partially reliable messages: without loss, or with limits loss never reaches, nothing is
// abandoned; with loss and tight limits messages may go missing, never twice nor out of order,
// and the stream moves on to what is sent after the loss ends.
TEST(SctpReliability, PartialReliabilityAbandonsOnlyWhatItsLimitAllows) {
  struct Case {
    const char* name;
    SctpSendOptions options;
    double loss;
    bool all_arrive;
  };
  auto limited = [](bool unordered, std::optional<uint16_t> rtx, std::optional<Duration> life) {
    SctpSendOptions o;
    o.unordered = unordered;
    o.max_retransmits = rtx;
    o.max_lifetime = life;
    return o;
  };
  const Case cases[] = {
      {"no retransmits, no loss", limited(false, 0, {}), 0, true},
      {"lifetime, no loss", limited(true, {}, 5s), 0, true},
      {"retransmits the loss never exhausts", limited(false, 40, {}), 0.15, true},
      {"lifetime the loss never exhausts", limited(false, {}, 3600s), 0.15, true},
      {"no retransmits, ordered, loss", limited(false, 0, {}), 0.2, false},
      {"two retransmits, unordered, loss", limited(true, 2, {}), 0.3, false},
      {"short lifetime, ordered, loss", limited(false, {}, 150ms), 0.2, false},
  };
  constexpr uint64_t kSeeds = 300;
  constexpr uint32_t kLossy = 40;  // messages sent while the path loses packets
  constexpr uint32_t kAfter = 5;   // messages sent once it stopped
  for (const Case& c : cases) {
    size_t abandoned_total = 0;
    for (uint64_t seed = 0; seed < kSeeds; ++seed) {
      SctpSim sim(seed);
      size_t a = sim.add_pair({seed % 2 == 0}, {seed % 2 == 0});
      sim.side(a).out.delay = sim.side(a + 1).out.delay = 20ms;
      sim.connect_all();
      sim.side(a).out.loss = sim.side(a + 1).out.loss = c.loss;
      auto size_of = [](uint32_t i) { return i % 3 == 0 ? size_t{5000} : size_t{300}; };
      for (uint32_t i = 0; i < kLossy; ++i)
        ASSERT_EQ(sim.sctp(a).send(2, 53, numbered(i, size_of(i)), c.options),
                  SctpSendResult::kQueued);
      auto& got = sim.side(a + 1).events;
      sim.run([&] { return sim.sctp(a).sender().idle(); }, 60s);
      sim.side(a).out.loss = sim.side(a + 1).out.loss = 0;
      // Reliable, so that none of them is lost to a limit: they show that the stream moved on.
      SctpSendOptions after;
      after.unordered = c.options.unordered;
      for (uint32_t i = kLossy; i < kLossy + kAfter; ++i)
        ASSERT_EQ(sim.sctp(a).send(2, 53, numbered(i, size_of(i)), after), SctpSendResult::kQueued);
      auto arrived_after = [&] {
        size_t n = 0;
        for (const auto& m : messages_of(got))
          n += index_of(m.bytes) >= kLossy;
        return n;
      };
      ASSERT_TRUE(sim.run([&] { return arrived_after() == kAfter; }, 60s))
          << c.name << ", seed " << seed << ": the stream did not move on";
      sim.run([] { return false; }, 2s);
      std::set<uint32_t> indices;
      uint32_t last = 0;
      bool first = true;
      for (const auto& m : messages_of(got)) {
        uint32_t i = index_of(m.bytes);
        ASSERT_EQ(m.bytes, numbered(i, size_of(i))) << c.name << ", seed " << seed;
        ASSERT_TRUE(indices.insert(i).second) << c.name << ", seed " << seed << ": twice";
        if (!c.options.unordered) {
          ASSERT_TRUE(first || i > last) << c.name << ", seed " << seed << ": out of order";
        }
        first = false;
        last = i;
      }
      if (c.all_arrive) {
        ASSERT_EQ(indices.size(), kLossy + kAfter) << c.name << ", seed " << seed;
      }
      abandoned_total += kLossy + kAfter - indices.size();
    }
    if (!c.all_arrive) {
      EXPECT_GT(abandoned_total, 0u) << c.name << ": the limit never acted";
    }
  }
}

// Two flows through one bottleneck share it evenly, and a sender never puts new data in flight
// beyond its congestion window.
TEST(SctpCongestion, TwoFlowsShareABottleneckAndFlightStaysWithinTheWindow) {
  SctpSim sim(7);
  testing::Bottleneck link;
  link.bytes_per_second = 2e6;
  link.queue_bytes = 40 * 1024;
  size_t first = sim.add_pair();
  size_t second = sim.add_pair();
  for (size_t s : {first, second}) {
    sim.side(s).out.delay = sim.side(s + 1).out.delay = 25ms;
    sim.side(s).bottleneck = &link;
  }
  sim.connect_all();
  ASSERT_TRUE(sim.sctp(first).connected() && sim.sctp(second).connected());

  std::map<size_t, uint32_t> last_tsn;
  size_t violations = 0;
  sim.on_send = [&](size_t side) {
    const auto& sender = sim.sctp(side).sender();
    uint32_t tsn = sender.last_assigned_tsn();
    auto& last = last_tsn[side];
    if (tsn != last && sender.flight() > sender.cwnd()) ++violations;
    last = tsn;
  };
  const Bytes block(64 * 1024, 9);
  sim.on_turn = [&] {
    for (size_t s : {first, second}) {
      while (sim.sctp(s).buffered_total() < 256 * 1024)
        ASSERT_EQ(sim.sctp(s).send(0, 53, block), SctpSendResult::kQueued);
    }
  };
  auto bytes_at = [&](size_t side) {
    size_t n = 0;
    for (const auto& m : messages_of(sim.side(side).events))
      n += m.bytes.size();
    return n;
  };
  constexpr Duration kRun = 60s;
  sim.run([] { return false; }, kRun);
  double one = static_cast<double>(bytes_at(first + 1));
  double two = static_cast<double>(bytes_at(second + 1));
  EXPECT_EQ(violations, 0u);
  EXPECT_GT(sim.bottleneck_drops, 0u) << "the flows never filled the bottleneck";
  EXPECT_LE(std::abs(one - two) / std::max(one, two), 0.2) << one << " vs " << two;
  double capacity = link.bytes_per_second * std::chrono::duration<double>(kRun).count();
  EXPECT_GT((one + two) / capacity, 0.7) << "the link was poorly used";
}

}  // namespace
}  // namespace vornalith::rtc
