// Associations wired through a simulated path in virtual time: per direction a delay, random
// loss, duplication and reordering from a seeded generator, and optionally a bottleneck (a rate
// and a drop-tail queue) shared by several pairs. A run is exactly repeatable from its seed.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "rtc/detail/sctp_wire.hpp"
#include "rtc/sctp_association.hpp"

namespace vornalith::rtc::testing {

using namespace std::chrono_literals;

struct PathConditions {
  Duration delay = 10ms;
  double loss = 0;
  double duplicate = 0;
  double reorder = 0;  // probability a packet is held back by up to `reorder_delay`
  Duration reorder_delay = 15ms;
};

// A bottleneck: packets leave at `bytes_per_second`; a packet that finds `queue_bytes` waiting
// ahead of it is dropped.
struct Bottleneck {
  double bytes_per_second = 1e6;
  size_t queue_bytes = 32 * 1024;
  Instant free_at{};
  std::vector<std::pair<Instant, size_t>> queued;  // departure time, size
};

class SctpSim {
 public:
  struct Side {
    std::unique_ptr<SctpAssociation> sctp;
    std::vector<SctpEvent> events;
    PathConditions out;  // towards the other side of the pair
    Bottleneck* bottleneck = nullptr;
    size_t peer = 0;  // index of the other side
  };

  explicit SctpSim(uint64_t seed = 1) : seed_(seed), random_(seed) {}

  // A pair of associations; returns the index of its first side (the second is +1).
  size_t add_pair(SctpOptions a_options = {}, SctpOptions b_options = {},
                  size_t b_send_limit = kSharedSendLimit) {
    size_t first = sides_.size();
    if (!a_options.random_seed) a_options.random_seed = seed_ * 1000 + first;
    if (!b_options.random_seed) b_options.random_seed = seed_ * 1000 + first + 1;
    sides_.push_back(Side{std::make_unique<SctpAssociation>(kSctpDefaultPort, kSctpDefaultPort,
                                                            kSharedSendLimit, a_options),
                          {},
                          {},
                          nullptr,
                          first + 1});
    sides_.push_back(Side{std::make_unique<SctpAssociation>(kSctpDefaultPort, kSctpDefaultPort,
                                                            b_send_limit, b_options),
                          {},
                          {},
                          nullptr,
                          first});
    return first;
  }
  Side& side(size_t i) { return sides_[i]; }
  SctpAssociation& sctp(size_t i) { return *sides_[i].sctp; }

  Instant now{};
  // Called after every packet leaves a side (to check the sender's invariants).
  std::function<void(size_t side)> on_send;
  // Called once per turn, after every side was drained (for example, to write more).
  std::function<void()> on_turn;
  // Decides the fate of one packet from side `from` (true: drop), before the random conditions.
  std::function<bool(size_t from, const Bytes& packet)> drop;

  void connect_all() {
    for (auto& s : sides_)
      s.sctp->connect(now);
    run([&] {
      return std::all_of(sides_.begin(), sides_.end(),
                         [](const Side& s) { return s.sctp->connected(); });
    });
  }

  // Runs until `done` or `limit` of virtual time has passed; true when done.
  bool run(const std::function<bool()>& done, Duration limit = 120s) {
    Instant end = now + limit;
    for (;;) {
      drain_all();
      if (on_turn) on_turn();
      drain_all();
      if (done()) return true;
      Instant next = end;
      for (auto& s : sides_)
        next = std::min(next, s.sctp->deadline().value_or(end));
      if (!in_transit_.empty()) next = std::min(next, in_transit_.begin()->first.first);
      if (next >= end) {
        now = end;
        return done();
      }
      now = std::max(now, next);
      while (!in_transit_.empty() && in_transit_.begin()->first.first <= now) {
        auto node = in_transit_.extract(in_transit_.begin());
        sides_[node.mapped().first].sctp->handle_packet(now, node.mapped().second);
      }
      for (auto& s : sides_) {
        auto d = s.sctp->deadline();
        if (d && *d <= now) s.sctp->handle_timeout(now);
      }
    }
  }

  uint64_t packets_sent = 0;
  uint64_t bottleneck_drops = 0;

 private:
  static constexpr size_t kOddHeadroom = 21;

  void drain_all() {
    bool moved = true;
    while (moved) {
      moved = false;
      for (size_t i = 0; i < sides_.size(); ++i) {
        Side& s = sides_[i];
        // Every other side writes its packets behind room for a record header, as the engine
        // does: chunk alignment must not depend on where the packet starts in its buffer.
        const size_t headroom = i % 2 == 0 ? 0 : kOddHeadroom;
        Bytes buffer(kOddHeadroom, 0xee);
        while (s.sctp->poll_packet(buffer, headroom)) {
          moved = true;
          ++packets_sent;
          if (on_send) on_send(i);
          transmit(i, Bytes(buffer.begin() + static_cast<std::ptrdiff_t>(headroom), buffer.end()));
        }
        while (auto e = s.sctp->poll_event())
          s.events.push_back(std::move(*e));
      }
    }
  }

  void transmit(size_t from, Bytes packet) {
    Side& s = sides_[from];
    if (drop && drop(from, packet)) return;
    std::uniform_real_distribution<double> coin(0, 1);
    if (coin(random_) < s.out.loss) return;
    Instant at = now + s.out.delay;
    if (s.bottleneck) {
      Bottleneck& b = *s.bottleneck;
      std::erase_if(b.queued, [&](const auto& q) { return q.first <= now; });
      size_t waiting = 0;
      for (const auto& q : b.queued)
        waiting += q.second;
      if (waiting + packet.size() > b.queue_bytes) {
        ++bottleneck_drops;
        return;
      }
      Instant start = std::max(now, b.free_at);
      auto service = std::chrono::duration_cast<Duration>(
          std::chrono::duration<double>(static_cast<double>(packet.size()) / b.bytes_per_second));
      b.free_at = start + service;
      b.queued.emplace_back(b.free_at, packet.size());
      at = b.free_at + s.out.delay;
    }
    if (coin(random_) < s.out.reorder) {
      std::uniform_int_distribution<int64_t> extra(0, s.out.reorder_delay.count());
      at += Duration(extra(random_));
    }
    if (coin(random_) < s.out.duplicate)
      in_transit_.emplace(std::pair{at + 1ms, serial_++}, std::pair{s.peer, packet});
    in_transit_.emplace(std::pair{at, serial_++}, std::pair{s.peer, std::move(packet)});
  }

  uint64_t seed_;
  std::mt19937_64 random_;
  std::vector<Side> sides_;
  std::map<std::pair<Instant, uint64_t>, std::pair<size_t, Bytes>> in_transit_;
  uint64_t serial_ = 0;
};

// A message that carries its index, so the receiver can tell which one it got.
inline Bytes numbered(uint32_t index, size_t size) {
  Bytes b(std::max<size_t>(size, 4));
  detail::set32(b.data(), index);
  for (size_t i = 4; i < b.size(); ++i)
    b[i] = static_cast<uint8_t>(index * 31 + i);
  return b;
}
inline uint32_t index_of(const Bytes& b) {
  return detail::get32(b.data());
}

inline std::vector<SctpMessage> messages_of(const std::vector<SctpEvent>& events) {
  std::vector<SctpMessage> out;
  for (const auto& e : events)
    if (auto* m = std::get_if<SctpMessage>(&e)) out.push_back(*m);
  return out;
}

}  // namespace vornalith::rtc::testing
