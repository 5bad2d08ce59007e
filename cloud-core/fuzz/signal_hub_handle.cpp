// Lines of "<sender digit><Signal JSON>" fed into the hub's `handle`, offers delivered at once; the
// hub's invariants must hold after every step.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cloud-core/signal_hub.hpp"

using namespace vornalith;
using namespace vornalith::cloud;

namespace {

void check(const Hub& hub) {
  for (const auto& [sid, pair] : hub.sessions())
    if (!hub.connections().contains(pair.first) || !hub.connections().contains(pair.second))
      std::abort();
  for (const auto& sid : hub.previews())
    if (!hub.sessions().contains(sid)) std::abort();
  for (const auto& [id, c] : hub.connections()) {
    if (hub.sessions_of(id) > kSessionsPerConnection) std::abort();
    if (c.desktop && (c.desktop->id != c.token.id || c.token.kind != hub::Kind::kDesktop))
      std::abort();
  }
}

hub::Token make(std::string id, std::string account, hub::Kind kind) {
  return hub::Token{id, std::move(account), kind, "n" + id, {Scope::kView}, 0, std::nullopt};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Hub hub(Hub::Limits{8, 8});
  (void)hub.join("0", make("d0", "a", hub::Kind::kDesktop));
  (void)hub.join("1", make("c1", "a", hub::Kind::kController));
  (void)hub.join("2", make("c2", "a", hub::Kind::kController));
  (void)hub.join("3", make("d3", "b", hub::Kind::kDesktop));
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::int64_t now = 1000;
  while (!input.empty()) {
    std::size_t end = input.find('\n');
    std::string_view line = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view{} : input.substr(end + 1);
    if (line.empty()) continue;
    std::string sender(1, static_cast<char>('0' + (static_cast<unsigned char>(line[0]) % 4)));
    auto signal = json::from_text<Signal>(line.substr(1));
    if (!signal.ok()) continue;
    auto effects = hub.handle(sender, std::move(signal).value(), ++now);
    for (std::size_t i = 0; i < effects.size(); ++i)
      if (auto* mint = std::get_if<hub::Mint>(&effects[i])) {
        auto more = hub.deliver(*mint, {}, now);
        effects.insert(effects.end(), more.begin(), more.end());
      }
    check(hub);
  }
  return 0;
}
