// A simulated network for engines in virtual time: datagrams between the peers' addresses are
// delayed, and may be lost, duplicated or reordered, from a seeded generator, so a run is exactly
// repeatable. The loop drains every engine, then jumps to the earliest of the next arrival and
// the engines' deadlines.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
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
          auto error = peer->engine->handle_receive(now, d.transmit.protocol, d.transmit.source,
                                                    d.transmit.destination, d.transmit.bytes);
          if (error) peer->errors.push_back(error->message);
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

  void send(Transmit transmit) {
    if (conditions.blocked || chance(conditions.loss)) return;
    int copies = chance(conditions.duplicate) ? 2 : 1;
    for (int i = 0; i < copies; ++i) {
      Instant at = now + conditions.delay;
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
};

}  // namespace vornalith::rtc::testing
