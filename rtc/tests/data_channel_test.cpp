#include "rtc/data_channel.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "rtc/tests/helpers.hpp"

namespace vornalith::rtc {
namespace {

using namespace std::chrono_literals;

TEST(Dcep, OpenRoundTripsAndMalformedOpensAreRefused) {
  DcepOpen open;
  open.label = "control";
  open.protocol = "v1";
  open.priority = 256;
  Bytes wire = encode_dcep_open(open);
  ASSERT_EQ(wire.size(), 12u + 7 + 2);
  auto parsed = parse_dcep_open(wire);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->label, "control");
  EXPECT_EQ(parsed->protocol, "v1");
  EXPECT_EQ(parsed->priority, 256);

  struct Bad {
    const char* name;
    Bytes bytes;
  };
  Bytes long_label = wire;
  long_label[9] = 8;
  Bytes trailing = wire;
  trailing.push_back(0);
  const Bad bad[] = {
      {"empty", {}},
      {"ack", encode_dcep_ack()},
      {"header cut", Bytes(wire.begin(), wire.begin() + 11)},
      {"label past the end", long_label},
      {"trailing byte", trailing},
  };
  for (const auto& b : bad)
    EXPECT_FALSE(parse_dcep_open(b.bytes)) << b.name;
}

// Two channel sets over two associations wired back to back in virtual time; side a is the
// DTLS client.
struct ChannelPair {
  SctpAssociation a_sctp, b_sctp;
  DataChannels a{a_sctp}, b{b_sctp};
  std::vector<Event> a_events, b_events;
  Instant now{};

  void pump(Duration limit = 5s) {
    Instant end = now + limit;
    while (now < end) {
      bool moved = false;
      while (auto p = a_sctp.poll_packet())
        moved = true, b_sctp.handle_packet(now, *p);
      while (auto p = b_sctp.poll_packet())
        moved = true, a_sctp.handle_packet(now, *p);
      drain(a_sctp, a, true);
      drain(b_sctp, b, false);
      while (auto e = a.poll_event())
        a_events.push_back(std::move(*e));
      while (auto e = b.poll_event())
        b_events.push_back(std::move(*e));
      if (moved) continue;
      Instant next = std::min(a_sctp.deadline().value_or(end), b_sctp.deadline().value_or(end));
      now = std::max(now, std::min(next, end));
      a_sctp.handle_timeout(now);
      b_sctp.handle_timeout(now);
    }
  }
  void drain(SctpAssociation& sctp, DataChannels& channels, bool client) {
    while (auto e = sctp.poll_event()) {
      if (std::holds_alternative<SctpConnected>(*e)) channels.start(client);
      channels.handle(std::move(*e));
    }
  }
  void connect() {
    a_sctp.connect(now);
    b_sctp.connect(now);
    pump(1s);
  }
};

using testing::of;

TEST(DataChannels, OpensFromEitherSideAndCarriesTextBinaryAndEmptyMessages) {
  ChannelPair pair;
  ChannelId early = pair.a.create("early");  // before the association is up
  ASSERT_EQ(pair.a.write(early, Bytes{'h', 'i'}, false).status, WriteStatus::kWritten);
  EXPECT_EQ(pair.a.buffered_amount(early), 2u);
  pair.connect();
  ChannelId late = pair.b.create("late");
  pair.pump(1s);

  auto a_open = of<ChannelOpen>(pair.a_events);
  auto b_open = of<ChannelOpen>(pair.b_events);
  ASSERT_EQ(a_open.size(), 2u);
  ASSERT_EQ(b_open.size(), 2u);
  EXPECT_EQ(a_open[0].id, early);
  EXPECT_EQ(a_open[0].label, "early");
  EXPECT_EQ(b_open[0].label, "early");
  EXPECT_EQ(b_open[1].id, late);
  ChannelId early_at_b = b_open[0].id;
  ChannelId late_at_a = a_open[1].id;

  const std::vector<std::pair<Bytes, bool>> sent = {
      {Bytes{}, false}, {Bytes{}, true}, {Bytes{'t'}, false}, {Bytes(kMaxMessageSize, 9), true}};
  for (const auto& [bytes, binary] : sent) {
    ASSERT_EQ(pair.b.write(late, bytes, binary).status, WriteStatus::kWritten);
    ASSERT_EQ(pair.a.write(early, bytes, binary).status, WriteStatus::kWritten);
  }
  pair.pump(1s);
  auto at_a = of<ChannelData>(pair.a_events);
  auto at_b = of<ChannelData>(pair.b_events);
  ASSERT_EQ(at_a.size(), sent.size());
  ASSERT_EQ(at_b.size(), sent.size() + 1);
  EXPECT_EQ(at_b[0].bytes, (Bytes{'h', 'i'}));
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(at_a[i].id, late_at_a);
    EXPECT_EQ(at_a[i].bytes, sent[i].first) << i;
    EXPECT_EQ(at_a[i].binary, sent[i].second) << i;
    EXPECT_EQ(at_b[i + 1].id, early_at_b);
    EXPECT_EQ(at_b[i + 1].bytes, sent[i].first) << i;
    EXPECT_EQ(at_b[i + 1].binary, sent[i].second) << i;
  }
}

TEST(DataChannels, ClosingFromEitherSideClosesBothEnds) {
  for (bool closer_is_opener : {true, false}) {
    ChannelPair pair;
    pair.connect();
    ChannelId id = pair.a.create("c");
    pair.pump(1s);
    ChannelId remote = of<ChannelOpen>(pair.b_events).at(0).id;
    ASSERT_EQ(pair.a.write(id, Bytes{1}, true).status, WriteStatus::kWritten);
    if (closer_is_opener) {
      pair.a.close(id);
      EXPECT_EQ(pair.a.write(id, Bytes{2}, true).status, WriteStatus::kError);
    } else {
      pair.pump(1s);
      pair.b.close(remote);
    }
    pair.pump(2s);
    EXPECT_EQ(of<ChannelData>(pair.b_events).size(), 1u) << "data before the close arrives";
    ASSERT_EQ(of<ChannelClosed>(pair.a_events).size(), 1u) << closer_is_opener;
    ASSERT_EQ(of<ChannelClosed>(pair.b_events).size(), 1u) << closer_is_opener;
    EXPECT_EQ(of<ChannelClosed>(pair.a_events)[0].id, id);
    EXPECT_EQ(of<ChannelClosed>(pair.b_events)[0].id, remote);
    EXPECT_FALSE(pair.a.has(id));
    EXPECT_EQ(pair.a.write(id, Bytes{3}, true).status, WriteStatus::kError);

    // The stream id is free again: a new channel opens on it.
    ChannelId again = pair.a.create("again");
    pair.pump(1s);
    EXPECT_EQ(of<ChannelOpen>(pair.a_events).back().id, again);
  }
}

TEST(DataChannels, RefusesWritesBeyondTheSharedLimitAndOversizedMessages) {
  SctpAssociation sctp;  // never connected: writes stay buffered
  DataChannels channels(sctp);
  ChannelId one = channels.create("one");
  ChannelId two = channels.create("two");
  Bytes big(kMaxMessageSize);
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(channels.write(one, big, true).status, WriteStatus::kWritten);
  EXPECT_EQ(channels.write(two, Bytes(kMaxMessageSize - 1), true).status, WriteStatus::kWritten);
  EXPECT_EQ(channels.write(two, Bytes{}, true).status, WriteStatus::kWritten) << "last byte";
  EXPECT_EQ(channels.write(two, Bytes{}, false).status, WriteStatus::kNotWritten);
  EXPECT_EQ(channels.buffered_amount(one), 3 * kMaxMessageSize);
  EXPECT_EQ(channels.buffered_amount(two), kMaxMessageSize);
  EXPECT_EQ(channels.write(one, Bytes(kMaxMessageSize + 1), true).status, WriteStatus::kError);
  EXPECT_EQ(channels.write(99, Bytes{1}, true).status, WriteStatus::kError);
  channels.close(one);  // never had a stream: closes at once and frees its bytes
  EXPECT_EQ(channels.write(two, big, true).status, WriteStatus::kWritten);
}

TEST(DataChannels, IgnoresOpensOnTheWrongParityAndDataOnUnknownStreams) {
  ChannelPair pair;
  pair.connect();
  DcepOpen open;
  open.label = "sneaky";
  // b is the DTLS server and must use odd ids; an OPEN from it on an even id is ignored, as is
  // data on a stream no channel uses.
  ASSERT_EQ(pair.b_sctp.send(4, kPpidDcep, encode_dcep_open(open)), SctpSendResult::kQueued);
  ASSERT_EQ(pair.b_sctp.send(7, kPpidString, Bytes{'x'}), SctpSendResult::kQueued);
  ASSERT_EQ(pair.b_sctp.send(9, kPpidDcep, Bytes{0x03, 0}), SctpSendResult::kQueued);
  pair.pump(1s);
  EXPECT_TRUE(pair.a_events.empty());
}

}  // namespace
}  // namespace vornalith::rtc
