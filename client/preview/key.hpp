// The preview key of one browser session: the desktop's half of a P-256 key agreement with the
// browser's public key, and the AES-256-GCM encryption of each thumbnail sent to that browser.
// The browser app mirrors it to decrypt: ECDH between its private key and the desktop's public
// key (`public_key`), SHA-256 of the shared x-coordinate as the AES-256-GCM key, the "nonce" as
// the initialisation vector and the session id's UTF-8 bytes as associated data.
//
//   auto key = preview::Key::make(request.key);            // once per admitted request
//   auto signal = key.value().encrypt(request.session, jpeg);  // once per thumbnail
//
// The ephemeral private key is used once, to derive the cipher, and then discarded.
// Thread-safety: a Key is a plain value; `encrypt` may run on several threads at once.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "proto/signal.hpp"

namespace vornalith::client::preview {

struct Agreement;

// An uncompressed P-256 point: 0x04, X, Y.
inline constexpr std::size_t kPointBytes = 65;
inline constexpr std::size_t kPrivateKeyBytes = 32;
inline constexpr std::size_t kNonceBytes = 12;
inline constexpr std::size_t kTagBytes = 16;

inline constexpr std::string_view kInvalidPreviewKey = "invalid preview key";

class Key {
 public:
  // A key agreed with the browser's public key, given as standard padded Base64 of its
  // uncompressed point, under a fresh ephemeral key. Fails with "generate preview key", "export
  // preview key", the Base64 decoder's error, "invalid preview key" (not an uncompressed P-256
  // point) or "derive preview key".
  static Result<Key> make(std::string_view browser_key);
  // The same under a given private scalar (big-endian); for known-answer checks.
  static Result<Key> make(std::span<const std::uint8_t, kPrivateKeyBytes> private_key,
                          std::string_view browser_key);

  Key(const Key&) = default;
  Key& operator=(const Key&) = default;
  ~Key();

  // The "preview" signal that carries `image` for `session`, under a fresh random nonce. Fails
  // with "preview randomness" or "encrypt preview".
  Result<signalling::Preview> encrypt(std::string session,
                                      std::span<const std::uint8_t> image) const;
  // The same under a given nonce; for known-answer checks.
  Result<signalling::Preview> encrypt(std::string session, std::span<const std::uint8_t> image,
                                      std::span<const std::uint8_t, kNonceBytes> nonce) const;

  // The desktop's public key as standard Base64 of its uncompressed point: 88 characters.
  const std::string& public_key() const { return public_key_; }

 private:
  friend struct Agreement;
  Key(std::array<std::uint8_t, 32> cipher, std::string public_key)
      : cipher_(cipher), public_key_(std::move(public_key)) {}

  std::array<std::uint8_t, 32> cipher_;
  std::string public_key_;
};

}  // namespace vornalith::client::preview
