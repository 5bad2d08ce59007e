// A simulated network for engines in virtual time: datagrams between the peers' addresses are
// delayed, and may be lost, duplicated or reordered, from a seeded generator, so a run is exactly
// repeatable. A link may also be a bottleneck: a rate cap with a queue of limited size in front
// of it, each direction on its own, that drops what does not fit. The loop drains every engine, then jumps to the earliest of the next arrival and
// the engines' deadlines.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <queue>
#include <random>
#include <string>
#include <vector>

#include "rtc/engine.hpp"

namespace vornalith::rtc::testing {

using namespace std::chrono_literals;

struct LinkConditions {
  Duration delay = 5ms;
  double loss = 0;       // probability a datagram is dropped
  double duplicate = 0;  // probability a datagram arrives twice
  double reorder = 0;    // probability a datagram is held back by `reorder_delay`
  Duration reorder_delay = 3ms;
  bool blocked = false;  // everything is dropped
  uint64_t rate_bps = 0;   // the bottleneck's rate; 0: none
  size_t queue_bytes = 0;  // bytes its queue holds
};

class SimNetwork {
 public:
  struct Peer {
    Engine* engine = nullptr;
    Endpoint address;
    Instant deadline = Instant::max();
    std::vector<Event> events;
    std::vector<std::string> errors;
    // When set, events go here instead of `events`.
    std::function<void(Event&)> on_event;
  };

  explicit SimNetwork(uint64_t seed = 1) : random_(seed) {}

  Peer& add(Engine& engine, Endpoint address) {
    peers_.push_back(std::make_unique<Peer>());
    Peer& peer = *peers_.back();
    peer.engine = &engine;
    peer.address = address;
    (void)engine.add_local_candidate(Candidate::host(address));
    return peer;
  }

  LinkConditions conditions;
  Instant now{};
  uint64_t delivered = 0;
  // Called once per loop turn, after the engines were drained (for example, to write more).
  std::function<void()> on_turn;

  // Runs until `done` holds, nothing is left to do, or `limit` of virtual time has passed.
  // Returns whether `done` held.
  bool run(const std::function<bool()>& done, Duration limit) {
    Instant end = now + limit;
    for (;;) {
      for (auto& peer : peers_)
        drain(*peer);
      if (on_turn) on_turn();
      for (auto& peer : peers_)
        drain(*peer);
      if (done()) return true;
      Instant next = in_flight_.empty() ? Instant::max() : in_flight_.top().at;
      for (auto& peer : peers_)
        next = std::min(next, peer->deadline);
      if (next == Instant::max() || next > end) return false;
      now = std::max(now, next);
      while (!in_flight_.empty() && in_flight_.top().at <= now) {
        // The top is only read before pop(), so its bytes may be taken.
        Datagram d = std::move(const_cast<Datagram&>(in_flight_.top()));
        in_flight_.pop();
        for (auto& peer : peers_) {
          if (peer->address != d.transmit.destination) continue;
          ++delivered;
          auto error =
              peer->engine->handle_receive_in_place(now, d.transmit.protocol, d.transmit.source,
                                                    d.transmit.destination, d.transmit.bytes);
          if (error) peer->errors.push_back(error->message);
        }
        // The buffer goes back to its sender, as a driver does once a datagram is sent.
        for (auto& peer : peers_) {
          if (peer->address == d.transmit.source)
            peer->engine->recycle(std::move(d.transmit.bytes));
        }
      }
      for (auto& peer : peers_) {
        if (peer->deadline <= now) {
          peer->deadline = Instant::max();
          auto error = peer->engine->handle_timeout(now);
          if (error) peer->errors.push_back(error->message);
        }
      }
    }
  }

  // Offer from `offerer`, answer from `answerer`; candidates travel inside the descriptions.
  static void negotiate(Engine& offerer, Engine& answerer) {
    auto answer = answerer.accept_offer(offerer.create_offer());
    if (auto* text = std::get_if<std::string>(&answer)) (void)offerer.accept_answer(*text);
  }

 private:
  struct Datagram {
    Instant at;
    uint64_t order;
    Transmit transmit;
    bool operator>(const Datagram& o) const { return at != o.at ? at > o.at : order > o.order; }
  };

  bool chance(double p) { return p > 0 && std::uniform_real_distribution<>(0, 1)(random_) < p; }

  // When the datagram leaves the bottleneck towards `to`, or nothing when its queue is full.
  std::optional<Instant> through_bottleneck(const Endpoint& to, size_t size) {
    if (conditions.rate_bps == 0) return now;
    Instant* free = nullptr;
    for (auto& [destination, at] : link_free_)
      if (destination == to) free = &at;
    if (!free) free = &link_free_.emplace_back(to, now).second;
    Instant start = std::max(now, *free);
    double rate = static_cast<double>(conditions.rate_bps);
    double queued = std::chrono::duration<double>(start - now).count() * rate / 8;
    if (queued + static_cast<double>(size) > static_cast<double>(conditions.queue_bytes))
      return std::nullopt;
    *free = start + std::chrono::duration_cast<Duration>(
                        std::chrono::duration<double>(static_cast<double>(size) * 8 / rate));
    return *free;
  }

  void send(Transmit transmit) {
    if (conditions.blocked || chance(conditions.loss)) return;
    auto left = through_bottleneck(transmit.destination, transmit.bytes.size());
    if (!left) return;
    int copies = chance(conditions.duplicate) ? 2 : 1;
    for (int i = 0; i < copies; ++i) {
      Instant at = *left + conditions.delay;
      if (chance(conditions.reorder)) at += conditions.reorder_delay;
      in_flight_.push(Datagram{at, sequence_++, i + 1 == copies ? std::move(transmit) : transmit});
    }
  }

  void drain(Peer& peer) {
    for (;;) {
      Output out = peer.engine->poll_output();
      if (auto* transmit = std::get_if<Transmit>(&out)) {
        send(std::move(*transmit));
      } else if (auto* event = std::get_if<Event>(&out)) {
        if (peer.on_event) {
          peer.on_event(*event);
        } else {
          peer.events.push_back(std::move(*event));
        }
      } else if (auto* error = std::get_if<Error>(&out)) {
        peer.errors.push_back(error->message);
      } else {
        peer.deadline = std::get<Deadline>(out).at;
        return;
      }
    }
  }

  std::mt19937_64 random_;
  std::vector<std::unique_ptr<Peer>> peers_;
  std::priority_queue<Datagram, std::vector<Datagram>, std::greater<>> in_flight_;
  uint64_t sequence_ = 0;
  std::vector<std::pair<Endpoint, Instant>> link_free_;
};

}  // namespace vornalith::rtc::testing
