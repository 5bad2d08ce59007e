#include "bridge/input/held.hpp"

#include <algorithm>
#include <utility>

namespace vornalith::bridge::input {

namespace {

std::optional<std::pair<Held, bool>> identity(const vornalith::Input& event) {
  if (const auto* k = std::get_if<vornalith::input::Key>(&event))
    return std::pair<Held, bool>{key_name(k->key), k->down};
  if (const auto* b = std::get_if<vornalith::input::Button>(&event))
    return std::pair<Held, bool>{b->button, b->down};
  return std::nullopt;
}

// Records what an injected press or release left held.
void keep(std::map<std::uint64_t, std::set<Held>>& owners, std::uint64_t owner, Held held,
          bool down, const Injected& result) {
  if (!down) {
    if (result) return;
    auto it = owners.find(owner);
    if (it != owners.end()) {
      it->second.erase(held);
      if (it->second.empty()) owners.erase(it);
    }
    return;
  }
  if (!result || result->outcome == OperationError::Outcome::kUnknown)
    owners[owner].insert(std::move(held));
}

vornalith::Input release_event(const Held& held) {
  if (const auto* name = std::get_if<std::string>(&held))
    return vornalith::input::Key{*name, false};
  return vornalith::input::Button{std::get<Button>(held), false};
}

}  // namespace

std::size_t HeldTable::size() const {
  std::size_t count = 0;
  for (const auto& [owner, set] : owners_)
    count += set.size();
  return count;
}

bool HeldTable::holds(std::uint64_t owner, const Held& held) const {
  auto it = owners_.find(owner);
  return it != owners_.end() && it->second.count(held) > 0;
}

Injected press(Backend& backend, const Platform& platform, HeldTable& table, std::uint64_t owner,
               const vornalith::Input& event) {
  auto id = identity(event);
  if (!id) return inject(backend, platform, event);
  auto& [held, down] = *id;
  if (down) {
    if (const auto* name = std::get_if<std::string>(&held);
        name && name->size() > kMaxKeyNameBytes)
      return InjectError::plain(Error("key name is too long"));
    if (!table.holds(owner, held) && table.size() >= kMaxHeld)
      return InjectError::plain(Error("too many held inputs"));
  }
  Injected result = inject(backend, platform, event);
  keep(table.owners_, owner, std::move(held), down, result);
  return result;
}

std::optional<std::vector<Injected>> press_together(Backend& backend, HeldTable& table,
                                                    std::uint64_t owner,
                                                    const std::vector<vornalith::Input>& events) {
  // With one button, each press of the job meets the limit as its first would: a release or a
  // failed press leaves the table as before the job apart from that button. So one look before
  // the job stands for all of them; when it would refuse, the job goes event by event.
  std::optional<Button> button;
  for (const vornalith::Input& event : events) {
    const auto* b = std::get_if<vornalith::input::Button>(&event);
    if (!b) continue;
    if (button && *button != b->button) return std::nullopt;
    button = b->button;
  }
  if (button && !table.holds(owner, *button) && table.size() >= kMaxHeld) return std::nullopt;
  auto outcomes = inject_pointer_run(backend, events);
  if (!outcomes) return std::nullopt;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (auto id = identity(events[i]))
      keep(table.owners_, owner, std::move(id->first), id->second, (*outcomes)[i]);
  }
  return outcomes;
}

std::vector<vornalith::Input> release(Backend& backend, const Platform& platform, HeldTable& table,
                                      std::optional<std::uint64_t> owner) {
  std::vector<std::pair<std::uint64_t, Held>> pairs;
  auto take = [&](std::map<std::uint64_t, std::set<Held>>::iterator it) {
    for (const Held& held : it->second)
      pairs.emplace_back(it->first, held);
    return table.owners_.erase(it);
  };
  if (owner) {
    if (auto it = table.owners_.find(*owner); it != table.owners_.end()) take(it);
  } else {
    for (auto it = table.owners_.begin(); it != table.owners_.end();)
      it = take(it);
  }

  std::set<Held> released;
  std::vector<std::pair<std::uint64_t, Held>> failed;
  for (auto& [who, held] : pairs) {
    // Another owner still pressing it keeps it down; one release per identity is enough.
    const bool still_held =
        std::any_of(table.owners_.begin(), table.owners_.end(),
                    [&](const auto& entry) { return entry.second.count(held); });
    if (still_held || released.count(held)) continue;
    if (inject(backend, platform, release_event(held))) {
      failed.emplace_back(who, held);
    } else {
      released.insert(held);
    }
  }

  std::vector<vornalith::Input> remaining;
  for (auto& [who, held] : failed) {
    remaining.push_back(release_event(held));
    table.owners_[who].insert(std::move(held));
  }
  return remaining;
}

}  // namespace vornalith::bridge::input
