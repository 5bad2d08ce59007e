// Fuzzes the SCTP association's packet input, in the two places a peer reaches it: during the
// handshake and once the association is established with data in flight both ways. The first
// input byte picks the place; the rest are the chunks of one packet, which gets the
// association's ports, verification tag and a valid checksum so that it is not dropped at the
// door. Tags and TSNs come from fixed seeds, so seeds can carry meaningful TSNs.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "rtc/detail/sctp_wire.hpp"
#include "rtc/sctp_association.hpp"

namespace {

using namespace vornalith::rtc;
using namespace std::chrono_literals;

constexpr int kExchangeRounds = 16;
constexpr uint64_t kSeedA = 1;
constexpr uint64_t kSeedB = 2;

SctpOptions seeded(uint64_t seed, bool interleaving) {
  SctpOptions o;
  o.interleaving = interleaving;
  o.random_seed = seed;
  return o;
}

struct Pair {
  SctpAssociation a, b;
  Instant now{};
  explicit Pair(bool interleaving)
      : a(kSctpDefaultPort, kSctpDefaultPort, kSharedSendLimit, seeded(kSeedA, interleaving)),
        b(kSctpDefaultPort, kSctpDefaultPort, kSharedSendLimit, seeded(kSeedB, interleaving)) {
    a.connect(now);
    b.connect(now);
    exchange();
  }
  void exchange() {
    for (int round = 0; round < kExchangeRounds; ++round) {
      bool moved = false;
      while (auto p = a.poll_packet())
        moved = true, b.handle_packet(now, *p);
      while (auto p = b.poll_packet())
        moved = true, a.handle_packet(now, *p);
      while (a.poll_event()) {
      }
      while (b.poll_event()) {
      }
      if (!moved) return;
    }
  }
};

// The tag a packet to `sctp` must carry: read from the INIT it sends first.
uint32_t tag_of(uint64_t seed, bool interleaving) {
  SctpAssociation probe(kSctpDefaultPort, kSctpDefaultPort, kSharedSendLimit,
                        seeded(seed, interleaving));
  probe.connect(Instant{});
  auto init = probe.poll_packet();
  return vornalith::rtc::detail::get32(init->data() + 16);
}

void feed(SctpAssociation& sctp, uint32_t tag, std::span<const uint8_t> chunks, Instant now) {
  Bytes packet(vornalith::rtc::detail::kSctpCommonHeaderSize);
  vornalith::rtc::detail::set16(packet.data(), kSctpDefaultPort);
  vornalith::rtc::detail::set16(packet.data() + 2, kSctpDefaultPort);
  vornalith::rtc::detail::set32(packet.data() + 4, tag);
  packet.insert(packet.end(), chunks.begin(), chunks.end());
  vornalith::rtc::detail::put_checksum(packet);
  sctp.handle_packet(now, packet);
}

void drain(SctpAssociation& sctp) {
  for (int i = 0; i < 1000 && sctp.poll_packet(); ++i) {
  }
  while (sctp.poll_event()) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> chunks(data + 1, size - 1);
  bool interleaving = (data[0] & 2) != 0;
  static const uint32_t kTagA[2] = {tag_of(kSeedA, false), tag_of(kSeedA, true)};
  if (data[0] & 1) {
    // Handshake: an association that has sent its INIT, or one that waits passively.
    SctpAssociation fresh(kSctpDefaultPort, kSctpDefaultPort, kSharedSendLimit,
                          seeded(kSeedA, interleaving));
    if (data[0] & 4) fresh.connect(Instant{});
    drain(fresh);
    feed(fresh, (data[0] & 8) ? 0 : kTagA[interleaving], chunks, Instant{} + 1ms);
    drain(fresh);
    fresh.handle_timeout(Instant{} + 30s);
    drain(fresh);
    return 0;
  }
  static std::unique_ptr<Pair> pairs[2];
  auto& pair = pairs[interleaving];
  if (!pair || !pair->a.connected() || !pair->b.connected()) {
    pair = std::make_unique<Pair>(interleaving);
  }
  // Keep data outstanding both ways, so SACKs and FORWARD-TSNs have something to act on.
  static const Bytes kMessage(3000, 7);
  SctpSendOptions limited;
  limited.max_retransmits = 1;
  limited.unordered = (data[0] & 4) != 0;
  if (pair->a.buffered_total() < 64 * 1024) (void)pair->a.send(1, 53, kMessage, limited);
  if (pair->b.buffered_total() < 64 * 1024) (void)pair->b.send(2, 53, kMessage);
  (void)pair->a.poll_packet();  // one packet of a's data goes missing
  feed(pair->a, kTagA[interleaving], chunks, pair->now);
  pair->now += 10ms;
  pair->a.handle_timeout(pair->now);
  pair->b.handle_timeout(pair->now);
  pair->exchange();
  return 0;
}
