// The state and PKCE verifier of a browser sign-in (RFC 7636, method S256), and the table of
// sign-ins that "/login" started and "/callback" has not yet finished.
//
// The state and verifier travel to the browser in its `vl_state` cookie. The table makes each of
// them good for one callback, from the browser that holds that cookie, within kLifetime: a
// replayed or forged callback finds nothing to finish. It lives in memory only; a restart of the
// cloud ends the sign-ins under way, as their cookies would after ten minutes anyway.
//
// Thread-safety: PendingSignIns has one mutex, held only inside its calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vornalith::cloud {

struct SignInSecrets {
  static constexpr std::size_t kStateBytes = 16;
  static constexpr std::size_t kVerifierBytes = 32;

  std::string state;     // 32 lower-case hexadecimal digits
  std::string verifier;  // 64 lower-case hexadecimal digits

  // Fresh ones from the system's random source (throws RandomnessFailure when that fails).
  static SignInSecrets draw();
  // "{state}.{verifier}", the value of the `vl_state` cookie.
  [[nodiscard]] std::string cookie() const { return state + "." + verifier; }
};

// URL-safe Base64 without padding of SHA-256 of the verifier's text: 43 characters.
[[nodiscard]] std::string code_challenge(std::string_view verifier);

class PendingSignIns {
 public:
  // As long as the `vl_state` cookie lives.
  static constexpr int64_t kLifetime = 600;
  // Sign-ins waiting at once; beyond it the oldest is forgotten (its callback then fails).
  static constexpr std::size_t kCapacity = 4096;

  void add(std::string_view state, std::string_view verifier, int64_t now);
  // Whether this state was handed out with this verifier less than kLifetime ago and not yet
  // taken. A state that is found is forgotten, whatever the verifier.
  [[nodiscard]] bool take(std::string_view state, std::string_view verifier, int64_t now);
  [[nodiscard]] std::size_t size() const;

 private:
  struct Entry {
    int64_t expires = 0;
    std::string verifier_digest;
  };
  void forget_expired(int64_t now);

  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  // States in the order they were added (some may be taken already), for expiry and eviction.
  std::deque<std::string> order_;
};

}  // namespace vornalith::cloud
