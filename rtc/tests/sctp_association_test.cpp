#include "rtc/sctp_association.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <vector>

namespace vornalith::rtc {
namespace {

using namespace std::chrono_literals;

// Two associations wired packet to packet in virtual time; events are collected per side.
struct SctpPair {
  SctpAssociation a;
  SctpAssociation b{kSctpDefaultPort, kSctpDefaultPort, 4 * kMaxMessageSize};
  Instant now{};
  std::vector<SctpEvent> a_events, b_events;
  std::function<bool(int)> drop = [](int) { return false; };
  int packets = 0;

  void run(const std::function<bool()>& done, Duration limit = 60s) {
    Instant end = now + limit;
    while (!done() && now < end) {
      bool moved = false;
      while (auto p = a.poll_packet()) {
        moved = true;
        if (!drop(packets++)) b.handle_packet(now, *p);
      }
      while (auto p = b.poll_packet()) {
        moved = true;
        if (!drop(packets++)) a.handle_packet(now, *p);
      }
      while (auto e = a.poll_event())
        a_events.push_back(std::move(*e));
      while (auto e = b.poll_event())
        b_events.push_back(std::move(*e));
      if (moved) continue;
      Instant next =
          std::min(a.deadline().value_or(Instant::max()), b.deadline().value_or(Instant::max()));
      if (next == Instant::max()) break;
      now = std::max(now, next);
      a.handle_timeout(now);
      b.handle_timeout(now);
    }
    while (auto e = a.poll_event())
      a_events.push_back(std::move(*e));
    while (auto e = b.poll_event())
      b_events.push_back(std::move(*e));
  }
  void connect() {
    a.connect(now);
    b.connect(now);
    run([&] { return a.connected() && b.connected(); });
  }
};

std::vector<SctpMessage> messages(const std::vector<SctpEvent>& events) {
  std::vector<SctpMessage> out;
  for (const auto& e : events)
    if (auto* m = std::get_if<SctpMessage>(&e)) out.push_back(*m);
  return out;
}

Bytes pattern(size_t size, uint8_t seed) {
  Bytes b(size);
  for (size_t i = 0; i < size; ++i)
    b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

TEST(SctpAssociation, ConnectsAndCarriesWholeMessagesInOrder) {
  SctpPair pair;
  pair.connect();
  ASSERT_TRUE(pair.a.connected() && pair.b.connected());
  const std::vector<size_t> sizes = {1, 1149, 1150, 5000, kMaxMessageSize, 3, kMaxMessageSize};
  for (size_t i = 0; i < sizes.size(); ++i) {
    ASSERT_EQ(pair.a.send(static_cast<uint16_t>(i % 2), 51 + i, pattern(sizes[i], uint8_t(i))),
              SctpSendResult::kQueued);
  }
  pair.run([&] { return messages(pair.b_events).size() == sizes.size(); });
  auto got = messages(pair.b_events);
  ASSERT_EQ(got.size(), sizes.size());
  for (size_t i = 0; i < sizes.size(); ++i) {
    EXPECT_EQ(got[i].stream, i % 2);
    EXPECT_EQ(got[i].ppid, 51 + i);
    EXPECT_EQ(got[i].bytes, pattern(sizes[i], uint8_t(i))) << "message " << i;
  }
  EXPECT_EQ(pair.a.buffered_total(), 0u);
}

TEST(SctpAssociation, RecoversFromLoss) {
  SctpPair pair;
  pair.drop = [](int n) { return n % 7 == 3; };
  pair.connect();
  ASSERT_TRUE(pair.a.connected());
  for (int i = 0; i < 20; ++i)
    ASSERT_EQ(pair.a.send(1, 53, pattern(10000, uint8_t(i))), SctpSendResult::kQueued);
  pair.run([&] { return messages(pair.b_events).size() == 20; });
  auto got = messages(pair.b_events);
  ASSERT_EQ(got.size(), 20u);
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(got[i].bytes, pattern(10000, uint8_t(i)));
}

TEST(SctpAssociation, RefusesWhatPassesTheSharedSendLimit) {
  SctpAssociation a;  // not connected: everything stays queued
  Bytes quarter(kSharedSendLimit / 4);
  for (int i = 0; i < 4; ++i)
    ASSERT_EQ(a.send(uint16_t(i), 53, quarter), SctpSendResult::kQueued);
  EXPECT_EQ(a.buffered_total(), kSharedSendLimit);
  EXPECT_EQ(a.buffered_amount(2), quarter.size());
  EXPECT_EQ(a.send(0, 53, Bytes(1)), SctpSendResult::kNoRoom);
}

TEST(SctpAssociation, ResetsStreamsInBothDirections) {
  SctpPair pair;
  pair.connect();
  ASSERT_EQ(pair.a.send(4, 51, Bytes{'x'}), SctpSendResult::kQueued);
  pair.a.reset_stream(4);
  auto reset_seen = [](const std::vector<SctpEvent>& events, bool incoming) {
    for (const auto& e : events)
      if (auto* r = std::get_if<SctpStreamReset>(&e))
        if (r->stream == 4 && (incoming ? r->incoming : r->outgoing)) return true;
    return false;
  };
  pair.run([&] { return reset_seen(pair.b_events, true); });
  EXPECT_EQ(messages(pair.b_events).size(), 1u) << "data queued before the reset arrives first";
  pair.b.reset_stream(4);
  pair.run([&] { return reset_seen(pair.a_events, true) && reset_seen(pair.b_events, false); });
  EXPECT_TRUE(reset_seen(pair.a_events, false));
  EXPECT_TRUE(reset_seen(pair.a_events, true));
}

TEST(SctpAssociation, DropsAMessageLargerThanAnnounced) {
  SctpPair pair;
  pair.connect();
  ASSERT_EQ(pair.b.send(2, 53, Bytes(kMaxMessageSize + 1, 1)), SctpSendResult::kQueued);
  ASSERT_EQ(pair.b.send(2, 53, Bytes{7}), SctpSendResult::kQueued);
  pair.run([&] { return messages(pair.a_events).size() == 1; });
  bool oversized = false;
  for (const auto& e : pair.a_events)
    oversized |= std::holds_alternative<SctpOversized>(e);
  EXPECT_TRUE(oversized);
  ASSERT_EQ(messages(pair.a_events).size(), 1u);
  EXPECT_EQ(messages(pair.a_events)[0].bytes, Bytes{7});
}

TEST(SctpAssociation, ReportsTheLossOfThePeer) {
  SctpPair pair;
  pair.connect();
  pair.drop = [](int) { return true; };
  ASSERT_EQ(pair.a.send(0, 51, Bytes{1}), SctpSendResult::kQueued);
  pair.run([&] { return pair.a.closed(); }, 10min);
  EXPECT_TRUE(pair.a.closed());
  EXPECT_EQ(pair.a.send(0, 51, Bytes{1}), SctpSendResult::kClosed);
  EXPECT_FALSE(pair.a.deadline());
}

}  // namespace
}  // namespace vornalith::rtc
