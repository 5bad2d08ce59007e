#include "client/bridge/pressed.hpp"

#include <algorithm>
#include <type_traits>
#include <utility>

namespace vornalith::bridge {

namespace {

std::optional<Held> held_of(const Input& event, bool* down) {
  if (const auto* key = std::get_if<input::Key>(&event)) {
    if (down) *down = key->down;
    return Held(key_name(key->key));
  }
  if (const auto* button = std::get_if<input::Button>(&event)) {
    if (down) *down = button->down;
    return Held(button->button);
  }
  return std::nullopt;
}

Input release_event(const Held& held) {
  if (const auto* key = std::get_if<std::string>(&held)) return input::Key{*key, false};
  return input::Button{std::get<Button>(held), false};
}

}  // namespace

std::vector<HeldRecord> Pressed::records(const std::vector<Input>& events) {
  std::vector<HeldRecord> out;
  for (std::size_t i = 0; i < events.size(); ++i) {
    bool down = false;
    if (auto held = held_of(events[i], &down)) {
      out.push_back({static_cast<std::uint32_t>(i), std::move(*held), down});
    }
  }
  return out;
}

std::optional<std::string> Pressed::refuse(std::uint64_t owner,
                                           const std::vector<HeldRecord>& records) const {
  for (const auto& record : records) {
    const auto* key = std::get_if<std::string>(&record.held);
    if (key && key->size() > kMaxKeyName) return "key name is too long";
  }
  static const std::set<Held> kNothing;
  auto found = held_.find(owner);
  const auto& current = found == held_.end() ? kNothing : found->second;
  std::set<Held> added;
  for (const auto& record : records) {
    if (record.down && !current.contains(record.held)) added.insert(record.held);
  }
  if (current.size() + added.size() > kMaxHeldPerOwner) return "too many held inputs";
  return std::nullopt;
}

void Pressed::sent(std::uint64_t id, std::uint64_t owner, std::vector<HeldRecord> records) {
  if (records.empty()) return;
  pending_[id] = Pending{owner, std::move(records)};
}

void Pressed::completed(std::uint64_t id, const std::optional<OperationError>& error,
                        const std::vector<std::uint32_t>& failed) {
  auto found = pending_.find(id);
  if (found == pending_.end()) return;
  Pending entry = std::move(found->second);
  pending_.erase(found);
  // A failed press may still have reached the desktop when the outcome is unknown; keeping it
  // means the next restart releases it rather than leaving a key stuck down.
  bool maybe_happened = error && error->outcome == OperationError::Outcome::kUnknown;
  auto& set = held_[entry.owner];
  for (const auto& record : entry.records) {
    bool did_fail = std::find(failed.begin(), failed.end(), record.index) != failed.end();
    if (!did_fail) {
      if (record.down) {
        set.insert(record.held);
      } else {
        set.erase(record.held);
      }
    } else if (record.down && maybe_happened) {
      set.insert(record.held);
    }
  }
  if (set.empty()) held_.erase(entry.owner);
}

void Pressed::released(std::optional<std::uint64_t> owner, const std::vector<Input>& remaining,
                       std::uint64_t fresh_owner) {
  if (owner) {
    held_.erase(*owner);
    std::erase_if(pending_, [&](const auto& entry) { return entry.second.owner == *owner; });
  } else {
    held_.clear();
    pending_.clear();
  }
  std::set<Held> still;
  for (const auto& event : remaining) {
    if (auto held = held_of(event, nullptr)) still.insert(std::move(*held));
  }
  if (!still.empty()) held_[owner ? *owner : fresh_owner] = std::move(still);
}

std::optional<request::Input> Pressed::take(std::uint64_t release_id, std::uint64_t owner) {
  auto held = std::exchange(held_, {});
  auto pending = std::exchange(pending_, {});
  std::set<Held> all;
  for (auto& [_, set] : held)
    all.merge(set);
  for (const auto& [_, entry] : pending) {
    for (const auto& record : entry.records) {
      if (record.down) all.insert(record.held);
    }
  }
  if (all.empty()) return std::nullopt;
  request::Input release{release_id, owner, {}, std::nullopt};
  std::vector<HeldRecord> records;
  std::uint32_t index = 0;
  for (const auto& held_input : all) {
    records.push_back({index++, held_input, false});
    release.events.push_back(release_event(held_input));
  }
  held_[owner] = std::move(all);
  pending_[release_id] = Pending{owner, std::move(records)};
  return release;
}

}  // namespace vornalith::bridge
