// Randomness for keys, credentials, identifiers and serial numbers.
#pragma once
#include <openssl/rand.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

namespace vornalith::rtc::detail {

// Fills `out` from the system's cryptographic generator. A process that cannot get randomness
// would make guessable credentials, so it stops instead.
inline void random_bytes(std::span<std::uint8_t> out) {
  if (out.empty()) return;
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    std::fputs("system randomness\n", stderr);
    std::abort();
  }
}

inline std::uint64_t random_u64() {
  std::uint64_t value = 0;
  random_bytes(std::span(reinterpret_cast<std::uint8_t*>(&value), sizeof value));
  return value;
}

// SSRCs (RFC 3550 8.1: random) are never 0, which the engine's tables use for "none".
inline std::uint32_t random_u32_nonzero() {
  for (;;) {
    auto value = static_cast<std::uint32_t>(random_u64());
    if (value != 0) return value;
  }
}

}  // namespace vornalith::rtc::detail
