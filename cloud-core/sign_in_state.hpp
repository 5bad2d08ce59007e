// The state and PKCE verifier of a browser sign-in (RFC 7636, method S256), and the check that
// each comes back to "/callback" once, in time, from the "/login" that made it.
//
// The state and verifier travel to the browser in its `vl_state` cookie; "/login" stores nothing.
// The verifier is bound to its state and to the time it was made: its first 8 bytes are that time,
// the other 24 a keyed digest (HMAC-SHA-256 under a key of this process) of the state and that
// time. It is as hard to guess as a random one, and "/callback" can tell a verifier this cloud made
// within kLifetime from any other without a table of sign-ins under way. So no number of
// unauthenticated "/login" requests can push out a person's sign-in.
//
// A state that came back is remembered as spent until its verifier's lifetime ends, so that a
// replayed callback is refused. Only states with a genuine verifier are remembered; past
// the capacity (kSpentCapacity) the oldest is forgotten early (it can only come back with a code
// the provider has taken already, and a provider refuses a code the second time).
//
// The key lives in memory only; a restart of the cloud ends the sign-ins under way, as their
// cookies would after ten minutes anyway.
//
// Thread-safety: SignInStates has one mutex, held only inside its calls.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vornalith::cloud {

struct SignInSecrets {
  static constexpr std::size_t kStateBytes = 16;
  static constexpr std::size_t kVerifierBytes = 32;

  std::string state;     // 32 lower-case hexadecimal digits
  std::string verifier;  // 64 lower-case hexadecimal digits

  // "{state}.{verifier}", the value of the `vl_state` cookie.
  [[nodiscard]] std::string cookie() const { return state + "." + verifier; }
};

// URL-safe Base64 without padding of SHA-256 of the verifier's text: 43 characters.
[[nodiscard]] std::string code_challenge(std::string_view verifier);

class SignInStates {
 public:
  // As long as the `vl_state` cookie lives.
  static constexpr int64_t kLifetime = 600;
  // Spent states remembered at once.
  static constexpr std::size_t kSpentCapacity = 65536;

  explicit SignInStates(std::size_t spent_capacity = kSpentCapacity)
      : spent_capacity_(spent_capacity) {}

  // A fresh state (from the system's random source) and its verifier, made at `now`. Throws
  // RandomnessFailure when the random source fails.
  [[nodiscard]] SignInSecrets issue(int64_t now);
  // Whether `verifier` was made by issue() for `state` less than kLifetime before `now`, and the
  // state has not been taken before. A state that passes is spent; one that fails is not.
  [[nodiscard]] bool take(std::string_view state, std::string_view verifier, int64_t now);
  // States remembered as spent.
  [[nodiscard]] std::size_t spent() const;

 private:
  using Key = std::array<unsigned char, 32>;
  // The key, drawn on first use.
  const Key& key();
  void forget_expired(int64_t now);

  const std::size_t spent_capacity_;
  mutable std::mutex mutex_;
  std::optional<Key> key_;
  // Spent states and when their verifier's lifetime ends; in the order they were spent.
  std::unordered_map<std::string, int64_t> spent_;
  std::deque<std::pair<int64_t, std::string>> order_;
};

}  // namespace vornalith::cloud
