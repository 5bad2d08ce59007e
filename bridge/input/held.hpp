// The keys and buttons held down on behalf of each owner, so that none stays down when its owner
// goes. Every key and button event passes through `press`; `release` lets go of whole owners.
// Owned and used by the input thread alone; no locks.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "bridge/input/injector.hpp"

namespace vornalith::bridge::input {

// A normalised key name longer than this is refused for a press.
inline constexpr std::size_t kMaxKeyNameBytes = 64;
// Held entries over all owners together.
inline constexpr std::size_t kMaxHeld = 256;

// One held input: a key by its normalised name (key_name), or a pointer button.
using Held = std::variant<std::string, Button>;

class HeldTable {
 public:
  std::size_t size() const;
  bool holds(std::uint64_t owner, const Held& held) const;
  // Owners in ascending order, each with what it holds.
  const std::map<std::uint64_t, std::set<Held>>& owners() const { return owners_; }

 private:
  friend Injected press(Backend&, const Platform&, HeldTable&, std::uint64_t,
                        const vornalith::Input&);
  friend std::optional<std::vector<Injected>> press_together(Backend&, HeldTable&, std::uint64_t,
                                                             const std::vector<vornalith::Input>&);
  friend std::vector<vornalith::Input> release(Backend&, const Platform&, HeldTable&,
                                               std::optional<std::uint64_t>);

  std::map<std::uint64_t, std::set<Held>> owners_;
};

// Injects one event of `owner`'s input job and keeps the table: presses are recorded when they
// succeeded or may have taken effect, releases forget what they let go.
Injected press(Backend& backend, const Platform& platform, HeldTable& table, std::uint64_t owner,
               const vornalith::Input& event);

// Injects the events of `owner`'s job at once where the back end can take them together
// (inject_pointer_run) and the presses among them concern one button; each outcome and the table
// are then as `press`, event by event, would have left them. Nothing when the job has to go event
// by event.
std::optional<std::vector<Injected>> press_together(Backend& backend, HeldTable& table,
                                                    std::uint64_t owner,
                                                    const std::vector<vornalith::Input>& events);

// Lets go of everything `owner` (none: every owner) holds and no other owner still holds.
// Returns the release events that failed; their entries stay in the table for a later attempt.
std::vector<vornalith::Input> release(Backend& backend, const Platform& platform, HeldTable& table,
                                      std::optional<std::uint64_t> owner);

}  // namespace vornalith::bridge::input
