// Carrying out the hub's effects: sending signals to live sockets, closing them, minting relay
// credentials for accepted offers and delivering those offers.
//
// The hub is a pure state machine behind the cloud's hub mutex; this is the executor that runs its
// answers. The hub lock is held for one hub call at a time and never while a socket is written to
// or credentials are minted. Sockets never make the executor wait: a socket whose queue is full
// refuses the signal, and the executor then removes it from the hub and closes it.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "cloud-core/services.hpp"
#include "cloud-core/signal_hub.hpp"

namespace vornalith::cloud {

// The hub and the lock that guards it.
struct HubHost {
  std::mutex mutex;
  Hub hub;

  explicit HubHost(std::optional<Hub::Limits> limits = std::nullopt) : hub(limits) {}

  // Runs `f(hub)` under the lock and returns what it returns.
  template <class F>
  auto with(F&& f) {
    std::lock_guard lock(mutex);
    return f(hub);
  }
};

// Carries out `effects` first in, first out; effects that `leave` and `deliver` return are
// appended behind those already queued, so the list runs breadth first in the hub's order.
// `mint` makes the ICE servers for a token; `now` is the cloud's clock.
void apply_effects(HubHost& host, Sockets& sockets,
                   const std::function<std::vector<IceServer>(const hub::Token&)>& mint,
                   const std::function<std::int64_t()>& now, hub::Effects effects);

}  // namespace vornalith::cloud
