#include "rtc/detail/sctp_receiver.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "rtc/sctp_association.hpp"
#include "rtc/tests/sctp_sim.hpp"

namespace vornalith::rtc::detail {
namespace {

using testing::index_of;
using testing::numbered;

constexpr size_t kWindow = 1024 * 1024;
constexpr uint32_t kInitialTsn = 1000;
// The payload of one I-DATA chunk in a packet of kSctpPacketSize.
constexpr size_t kFragment = kSctpPacketSize - kSctpCommonHeaderSize - kSctpIDataHeaderSize;

// A peer that sends several messages at once, each on a stream of its own, and interleaves their
// I-DATA fragments one by one (RFC 8260 allows it across streams; our own sender never does).
// Time passes in round trips: what the peer sends in one arrives, then one SACK answers it. The
// peer keeps to the window it was told (RFC 9260 6.1), sending a single chunk when it is closed,
// unless `ignore_window`.
struct InterleavingPeer {
  struct Outgoing {
    uint16_t stream = 0;
    Bytes bytes;
    size_t offset = 0;
    uint32_t fsn = 0;
  };
  std::vector<Outgoing> messages;
  uint32_t tsn = kInitialTsn;
  size_t turn = 0;
  bool ignore_window = false;
  bool finish_messages = true;  // false: only ever the first fragment of each message

  bool done() const {
    return std::all_of(messages.begin(), messages.end(),
                       [&](const Outgoing& m) { return m.offset == m.bytes.size(); });
  }

  // The next fragment, round robin over the unfinished messages.
  Bytes next_chunk(uint8_t& flags) {
    for (;; turn = (turn + 1) % messages.size()) {
      Outgoing& m = messages[turn];
      if (m.offset == m.bytes.size()) continue;
      size_t n = std::min(kFragment, m.bytes.size() - m.offset);
      flags = 0;
      if (m.offset == 0) flags |= kFlagBegin;
      if (m.offset + n == m.bytes.size() && finish_messages) flags |= kFlagEnd;
      Bytes value(kSctpIDataHeaderSize - 4 + n);
      set32(value.data(), tsn++);
      set16(value.data() + 4, m.stream);
      set32(value.data() + 8, 0);  // MID: the first message on its stream
      set32(value.data() + 12, m.offset == 0 ? 51 : m.fsn);
      std::copy_n(m.bytes.begin() + static_cast<std::ptrdiff_t>(m.offset), n, value.begin() + 16);
      m.offset = finish_messages ? m.offset + n : m.bytes.size();
      ++m.fsn;
      turn = (turn + 1) % messages.size();
      return value;
    }
  }
};

struct Outcome {
  int round_trips = 0;
  size_t most_held = 0;
  size_t delivered = 0;
  bool exhausted = false;
};

Outcome run(InterleavingPeer& peer, SctpReceiver& receiver, int max_round_trips) {
  Outcome out;
  size_t window = kWindow;
  while (!peer.done() && out.round_trips < max_round_trips && !out.exhausted) {
    ++out.round_trips;
    size_t sent = 0;
    do {
      uint8_t flags = 0;
      Bytes value = peer.next_chunk(flags);
      sent += value.size() - 16;
      ChunkView chunk{static_cast<uint8_t>(ChunkType::kIData), flags, value};
      auto result = receiver.handle_data(chunk);
      out.exhausted = result == SctpReceiver::DataResult::kExhausted;
      EXPECT_TRUE(result == SctpReceiver::DataResult::kNew || out.exhausted);
      out.most_held = std::max(out.most_held, receiver.held_bytes());
    } while (!peer.done() && !out.exhausted && (peer.ignore_window || sent + kFragment <= window));
    for (auto& m : receiver.messages()) {
      EXPECT_EQ(m.bytes, peer.messages[m.stream].bytes) << "stream " << m.stream;
      ++out.delivered;
    }
    receiver.messages().clear();
    Bytes sack;
    receiver.write_sack(sack, kSctpPacketSize);
    window = get32(sack.data() + 8);
  }
  return out;
}

// Sixteen messages of the largest size interleaved fragment by fragment need four times the
// window before the first is whole. The messages begun may pass the window, so the peer never
// has to fall back to one chunk per round trip; the bytes held stay bounded all the same.
TEST(SctpReceiver, InterleavedLargeMessagesFinishWithoutStalling) {
  struct Case {
    const char* name;
    size_t messages;
    size_t size;
  };
  const Case cases[] = {
      {"16 of 256 KiB", 16, kMaxMessageSize},
      {"64 of 64 KiB", 64, 64 * 1024},
      {"4 of 256 KiB", 4, kMaxMessageSize},
  };
  for (const auto& c : cases) {
    SctpReceiver receiver(kWindow, kMaxMessageSize);
    receiver.start(kInitialTsn, true);
    InterleavingPeer peer;
    for (size_t i = 0; i < c.messages; ++i)
      peer.messages.push_back(
          {static_cast<uint16_t>(i), numbered(static_cast<uint32_t>(i), c.size)});
    Outcome out = run(peer, receiver, 1000);
    EXPECT_EQ(out.delivered, c.messages) << c.name;
    // Everything fits the window plus what begun messages may hold: no round trip is wasted.
    size_t bytes = c.messages * c.size;
    EXPECT_LE(out.round_trips, static_cast<int>(bytes / kWindow) + 2) << c.name;
    EXPECT_LE(out.most_held, kWindow + receiver.partial_allowance() + kFragment) << c.name;
    EXPECT_EQ(receiver.held_bytes(), 0u) << c.name;
    EXPECT_EQ(receiver.a_rwnd(), kWindow) << c.name;
  }
}

// A peer that starts message after message and finishes none (or that interleaves more than any
// buffer holds) would have the receiver hold without end: the bytes stay bounded and the
// receiver reports that it cannot go on, for the association to abort.
TEST(SctpReceiver, UnfinishedMessagesWithoutEndExhaustTheReceiverWithinItsBound) {
  for (bool ignore_window : {true, false}) {
    SctpReceiver receiver(kWindow, kMaxMessageSize);
    receiver.start(kInitialTsn, true);
    InterleavingPeer peer;
    peer.ignore_window = ignore_window;
    for (size_t i = 0; i < 65535; ++i)
      peer.messages.push_back({static_cast<uint16_t>(i), numbered(static_cast<uint32_t>(i), 3000)});
    peer.finish_messages = false;
    Outcome out = run(peer, receiver, 100000);
    EXPECT_TRUE(out.exhausted) << ignore_window;
    EXPECT_EQ(out.delivered, 0u);
    EXPECT_LE(out.most_held, kWindow + receiver.partial_allowance() + kMaxMessageSize);
  }
}

}  // namespace
}  // namespace vornalith::rtc::detail
