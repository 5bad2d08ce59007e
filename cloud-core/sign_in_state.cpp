#include "cloud-core/sign_in_state.hpp"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <array>

#include "cloud-core/form_url.hpp"
#include "cloud-core/token_store.hpp"

namespace vornalith::cloud {

namespace {

std::array<unsigned char, SHA256_DIGEST_LENGTH> pkce_sha256(std::string_view text) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  return digest;
}

std::string verifier_digest_text(std::string_view text) {
  auto digest = pkce_sha256(text);
  return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

}  // namespace

SignInSecrets SignInSecrets::draw() {
  SignInSecrets made;
  made.state = hex(random(kStateBytes));
  made.verifier = hex(random(kVerifierBytes));
  return made;
}

std::string code_challenge(std::string_view verifier) {
  const auto digest = pkce_sha256(verifier);
  return form::base64url(digest);
}

void PendingSignIns::forget_expired(int64_t now) {
  while (!order_.empty()) {
    auto found = entries_.find(order_.front());
    if (found != entries_.end() && found->second.expires > now) break;
    if (found != entries_.end()) entries_.erase(found);
    order_.pop_front();
  }
}

void PendingSignIns::add(std::string_view state, std::string_view verifier, int64_t now) {
  std::lock_guard lock(mutex_);
  forget_expired(now);
  while (entries_.size() >= kCapacity && !order_.empty()) {
    entries_.erase(order_.front());
    order_.pop_front();
  }
  // Taken states leave their place in `order_` behind; keep it from growing without bound.
  if (order_.size() > 2 * kCapacity) {
    std::deque<std::string> live;
    for (auto& s : order_) {
      if (entries_.contains(s)) live.push_back(std::move(s));
    }
    order_ = std::move(live);
  }
  auto [it, added] = entries_.insert_or_assign(
      std::string(state), Entry{now + kLifetime, verifier_digest_text(verifier)});
  (void)it;
  (void)added;
  order_.emplace_back(state);
}

bool PendingSignIns::take(std::string_view state, std::string_view verifier, int64_t now) {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(std::string(state));
  if (found == entries_.end()) return false;
  Entry entry = std::move(found->second);
  entries_.erase(found);
  std::string digest = verifier_digest_text(verifier);
  return entry.expires > now &&
         CRYPTO_memcmp(digest.data(), entry.verifier_digest.data(), digest.size()) == 0;
}

std::size_t PendingSignIns::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace vornalith::cloud
