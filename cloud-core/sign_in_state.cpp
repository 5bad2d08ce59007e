#include "cloud-core/sign_in_state.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <vector>

#include "cloud-core/form_url.hpp"
#include "cloud-core/token_store.hpp"

namespace vornalith::cloud {

namespace {

constexpr std::size_t kTimeBytes = 8;
constexpr std::size_t kDigestBytes = SignInSecrets::kVerifierBytes - kTimeBytes;

std::array<unsigned char, SHA256_DIGEST_LENGTH> pkce_sha256(std::string_view text) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  return digest;
}

// The time `made` as 8 bytes, most significant first, followed by the first 24 bytes of
// HMAC-SHA-256 of the state's text and those 8 bytes.
std::vector<std::uint8_t> verifier_bytes(std::span<const unsigned char> key, std::string_view state,
                                         int64_t made) {
  std::vector<std::uint8_t> bytes(SignInSecrets::kVerifierBytes);
  auto t = static_cast<std::uint64_t>(made);
  for (std::size_t i = 0; i < kTimeBytes; ++i)
    bytes[i] = static_cast<std::uint8_t>(t >> (8 * (kTimeBytes - 1 - i)));
  std::string message(state);
  message.append(reinterpret_cast<const char*>(bytes.data()), kTimeBytes);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_size = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &mac_size);
  std::copy_n(mac, kDigestBytes, bytes.begin() + kTimeBytes);
  return bytes;
}

// The bytes of 64 lower-case hexadecimal digits; none for any other text.
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text) {
  if (text.size() != 2 * SignInSecrets::kVerifierBytes) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::vector<std::uint8_t> bytes(text.size() / 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    int hi = digit(text[2 * i]);
    int lo = digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return bytes;
}

}  // namespace

std::string code_challenge(std::string_view verifier) {
  const auto digest = pkce_sha256(verifier);
  return form::base64url(digest);
}

const SignInStates::Key& SignInStates::key() {
  if (!key_) {
    auto drawn = random(std::tuple_size_v<Key>);
    Key k{};
    std::copy(drawn.begin(), drawn.end(), k.begin());
    key_ = k;
  }
  return *key_;
}

SignInSecrets SignInStates::issue(int64_t now) {
  SignInSecrets made;
  made.state = hex(random(SignInSecrets::kStateBytes));
  std::lock_guard lock(mutex_);
  made.verifier = hex(verifier_bytes(key(), made.state, now));
  return made;
}

void SignInStates::forget_expired(int64_t now) {
  while (!order_.empty() && order_.front().first <= now) {
    spent_.erase(order_.front().second);
    order_.pop_front();
  }
}

bool SignInStates::take(std::string_view state, std::string_view verifier, int64_t now) {
  auto given = from_hex(verifier);
  if (!given) return false;
  std::uint64_t t = 0;
  for (std::size_t i = 0; i < kTimeBytes; ++i)
    t = (t << 8) | (*given)[i];
  const auto made = static_cast<int64_t>(t);
  std::lock_guard lock(mutex_);
  if (!key_) return false;  // nothing was issued yet
  const auto expected = verifier_bytes(*key_, state, made);
  if (CRYPTO_memcmp(expected.data(), given->data(), expected.size()) != 0) return false;
  if (made > now || now - made >= kLifetime) return false;
  forget_expired(now);
  const int64_t expires = made + kLifetime;
  if (!spent_.emplace(std::string(state), expires).second) return false;
  order_.emplace_back(expires, std::string(state));
  // States are spent in time order, though not always made in it: one whose lifetime ended may
  // wait behind a longer one for at most kLifetime. The cap holds regardless.
  while (spent_.size() > spent_capacity_ && !order_.empty()) {
    spent_.erase(order_.front().second);
    order_.pop_front();
  }
  return true;
}

std::size_t SignInStates::spent() const {
  std::lock_guard lock(mutex_);
  return spent_.size();
}

}  // namespace vornalith::cloud
