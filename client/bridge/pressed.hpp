// The service's mirror of the keys and buttons each input owner holds through the bridge, and of
// the key and button events still in flight. It refuses an owner that would hold too many, and
// after a bridge restart it turns everything believed held into one release for the new child.
// Not thread-safe: the Bridge keeps it under its held-input lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "proto/bridge/records.hpp"
#include "proto/bridge/request.hpp"
#include "proto/input.hpp"

namespace vornalith::bridge {

inline constexpr std::size_t kMaxKeyName = 64;
inline constexpr std::size_t kMaxHeldPerOwner = 256;

// A key by its normalised name, or a mouse button.
using Held = std::variant<std::string, Button>;

// One key or button event of an input request: its position in the request's event list.
struct HeldRecord {
  std::uint32_t index = 0;
  Held held;
  bool down = false;

  friend bool operator==(const HeldRecord&, const HeldRecord&) = default;
};

class Pressed {
 public:
  struct Pending {
    std::uint64_t owner = 0;
    std::vector<HeldRecord> records;
  };

  // The key and button events of `events`, in order; moves, scrolls and text give none.
  static std::vector<HeldRecord> records(const std::vector<Input>& events);

  // The refusal text when the owner may not send these records: "key name is too long" or
  // "too many held inputs".
  std::optional<std::string> refuse(std::uint64_t owner,
                                    const std::vector<HeldRecord>& records) const;
  // Records an accepted input request; a request without key or button events records nothing.
  void sent(std::uint64_t id, std::uint64_t owner, std::vector<HeldRecord> records);
  // The bridge answered input request `id`.
  void completed(std::uint64_t id, const std::optional<OperationError>& error,
                 const std::vector<std::uint32_t>& failed);
  // The bridge released `owner` (none: everybody); `remaining` is what it failed to release,
  // kept under the owner, or under `fresh_owner` when the event named none.
  void released(std::optional<std::uint64_t> owner, const std::vector<Input>& remaining,
                std::uint64_t fresh_owner);
  // Empties the mirror for a new bridge run. When anything was held or being pressed, returns
  // the one input request that releases it all, recorded as pending under `release_id` for
  // `owner` (a synthetic owner), which the new run must receive first.
  std::optional<request::Input> take(std::uint64_t release_id, std::uint64_t owner);

  const std::map<std::uint64_t, std::set<Held>>& held() const { return held_; }
  const std::map<std::uint64_t, Pending>& pending() const { return pending_; }

 private:
  std::map<std::uint64_t, std::set<Held>> held_;
  std::map<std::uint64_t, Pending> pending_;
};

}  // namespace vornalith::bridge
