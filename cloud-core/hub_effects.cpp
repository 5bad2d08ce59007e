#include "cloud-core/hub_effects.hpp"

#include <deque>

namespace vornalith::cloud {

void apply_effects(HubHost& host, Sockets& sockets,
                   const std::function<std::vector<IceServer>(const hub::Token&)>& mint,
                   const std::function<std::int64_t()>& now, hub::Effects effects) {
  std::deque<hub::Effect> work(std::make_move_iterator(effects.begin()),
                               std::make_move_iterator(effects.end()));
  auto append = [&](hub::Effects more) {
    for (auto& e : more)
      work.push_back(std::move(e));
  };
  while (!work.empty()) {
    hub::Effect effect = std::move(work.front());
    work.pop_front();
    if (auto* send = std::get_if<hub::Send>(&effect)) {
      if (!sockets.send(send->to, send->signal)) {
        append(host.with([&](Hub& hub) { return hub.leave(send->to); }));
        sockets.close(send->to);
      }
    } else if (auto* close = std::get_if<hub::Close>(&effect)) {
      sockets.close(close->id);
    } else if (auto* m = std::get_if<hub::Mint>(&effect)) {
      std::vector<IceServer> servers = mint(m->token);
      std::int64_t at = now();
      append(
          host.with([&](Hub& hub) { return hub.deliver(std::move(*m), std::move(servers), at); }));
    }
    // Save: a snapshot nobody stores.
  }
}

}  // namespace vornalith::cloud
