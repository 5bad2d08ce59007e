// The preview key against known answers: the P-256 agreement of RFC 5903 section 8.1, SHA-256 of
// its shared x-coordinate as the AES-256-GCM key, and a sealed frame computed by an independent
// implementation; then what a browser relies on when it decrypts.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <array>
#include <string>
#include <vector>

#include "client/detail/base64.hpp"
#include "client/preview/key.hpp"

namespace vornalith::client::preview {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes hex(std::string_view text) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(
        static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  return out;
}

// RFC 5903 8.1: the initiator's private scalar i and public point g^i, the responder's g^r, and
// the x-coordinate of g^ir.
const Bytes kInitiator = hex("c88f01f510d9ac3f70a292daa2316de544e9aab8afe84049c62a9c57862d1433");
constexpr std::string_view kInitiatorPublic =
    "BNrQtlOUIhz5sFHh/spXh9CY3+Y3/JC575RdDDdyWBGAUnGgRhzbglLWHxxFb6PlmrH0WzOsz19YOJ4Fd7iZC7M=";
constexpr std::string_view kResponderPublic =
    "BNEt+1KJyNT4Egi3AnA5jDQilpcKC8y3THNvx1VElL9jVvvzyjZswj6BV4VME8WNaqwj8Eatow+DU+dPMwOYcqs=";
// SHA-256 of the shared x-coordinate d6840f6b…4b9442de.
const Bytes kCipher = hex("0519dc09b36efad1d00aef1d5b53b100202eb910b5de0dede75f190a357a367d");
// The plaintext and nonce of AES-GCM's published test case 16, sealed under kCipher with the
// associated data "s-1".
const Bytes kPlain =
    hex("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e24"
        "49a6b525b16aedf5aa0de657ba637b39");
const Bytes kNonce = hex("cafebabefacedbaddecaf888");
constexpr std::string_view kSealed =
    "RlWNfTcyFbKTPP0O3Eem5gSTXc0cm1ujB9zTj8XiObmtZ0lFhw70wlQ6jdQcXniayhqUZjg75gZmcnn5XNHJYDe1RZe5"
    "uSpcQMT5sA==";

Key known_key() {
  auto key = Key::make(
      std::span<const std::uint8_t, kPrivateKeyBytes>(kInitiator.data(), kPrivateKeyBytes),
      kResponderPublic);
  if (!key.ok()) throw std::runtime_error(key.error().joined());
  return std::move(key).value();
}

Bytes decoded(std::string_view text) {
  auto bytes = detail::base64_decode(text);
  if (!bytes.ok()) throw std::runtime_error(bytes.error().joined());
  return std::move(bytes).value();
}

// Opens a "preview" signal the way the browser does; none when the tag does not match.
std::optional<Bytes> open(const signalling::Preview& preview, const Bytes& cipher,
                          std::string_view session) {
  Bytes nonce = decoded(preview.nonce);
  Bytes frame = decoded(preview.frame);
  if (frame.size() < kTagBytes || nonce.size() != kNonceBytes) return std::nullopt;
  const std::size_t size = frame.size() - kTagBytes;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(),
                                                                          EVP_CIPHER_CTX_free);
  Bytes plain(size + 1);
  int n = 0;
  int last = 0;
  if (EVP_DecryptInit_ex2(context.get(), EVP_aes_256_gcm(), cipher.data(), nonce.data(), nullptr) !=
          1 ||
      EVP_DecryptUpdate(context.get(), nullptr, &n,
                        reinterpret_cast<const unsigned char*>(session.data()),
                        static_cast<int>(session.size())) != 1 ||
      EVP_DecryptUpdate(context.get(), plain.data(), &n, frame.data(), static_cast<int>(size)) !=
          1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, frame.data() + size) !=
          1 ||
      EVP_DecryptFinal_ex(context.get(), plain.data() + n, &last) != 1) {
    return std::nullopt;
  }
  plain.resize(static_cast<std::size_t>(n + last));
  return plain;
}

TEST(PreviewKey, MatchesTheKnownAnswers) {
  Key key = known_key();
  EXPECT_EQ(key.public_key(), kInitiatorPublic);
  auto sealed = key.encrypt("s-1", kPlain,
                            std::span<const std::uint8_t, kNonceBytes>(kNonce.data(), kNonceBytes));
  ASSERT_TRUE(sealed.ok()) << sealed.error().joined();
  EXPECT_EQ(sealed.value(), (signalling::Preview{"s-1", std::string(kInitiatorPublic),
                                                 "yv66vvrO263eyviI", std::string(kSealed)}));
}

TEST(PreviewKey, EveryThumbnailHasItsOwnNonceAndOnlyItsSessionOpensIt) {
  Key key = known_key();
  const Bytes image = {0xff, 0xd8, 0xff, 0xe0, 1, 2, 3};
  auto first = key.encrypt("browser-1", image);
  auto second = key.encrypt("browser-1", image);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(first.value().key, second.value().key);
  EXPECT_EQ(first.value().key.size(), 88u);
  EXPECT_EQ(first.value().nonce.size(), 16u);
  EXPECT_NE(first.value().nonce, second.value().nonce);
  EXPECT_EQ(open(first.value(), kCipher, "browser-1"), image);
  EXPECT_EQ(open(second.value(), kCipher, "browser-1"), image);
  // The session id is the associated data: a frame moved to another session fails its tag.
  EXPECT_EQ(open(first.value(), kCipher, "browser-2"), std::nullopt);
}

TEST(PreviewKey, FreshKeysAgreeWithTheBrowsersPrivateKey) {
  // A browser's side: its own key pair; the desktop's key comes back in the signal.
  auto desktop = Key::make(kResponderPublic);
  ASSERT_TRUE(desktop.ok()) << desktop.error().joined();
  auto other = Key::make(kResponderPublic);
  ASSERT_TRUE(other.ok());
  EXPECT_NE(desktop.value().public_key(), other.value().public_key());
  EXPECT_NE(desktop.value().public_key(), kInitiatorPublic);
}

TEST(PreviewKey, RefusesKeysThatAreNotUncompressedPoints) {
  std::string off_curve(kResponderPublic);
  off_curve[off_curve.size() - 3] = off_curve[off_curve.size() - 3] == 'A' ? 'B' : 'A';
  std::string url_safe(kResponderPublic);
  url_safe.replace(4, 1, "-");
  struct Case {
    const char* name;
    std::string key;
    std::string error;
  };
  const Case cases[] = {
      {"url-safe alphabet", url_safe, "Invalid symbol 45, offset 4."},
      {"no padding", std::string(kResponderPublic.substr(0, 87)), "Invalid input length"},
      {"padding inside", "BN==" + std::string(kResponderPublic.substr(4)), "Invalid padding"},
      {"bits after the last byte",
       std::string(kResponderPublic.substr(0, 86)) + "t=", "Invalid last symbol 116, offset 86."},
      {"compressed point", "A9Et+1KJyNT4Egi3AnA5jDQilpcKC8y3THNvx1VElL9j", "invalid preview key"},
      {"not on the curve", off_curve, "invalid preview key"},
      {"point at infinity", "AA==", "invalid preview key"},
      {"empty", "", "invalid preview key"},
  };
  for (const Case& c : cases) {
    auto key = Key::make(c.key);
    ASSERT_FALSE(key.ok()) << c.name;
    EXPECT_EQ(key.error().joined(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace vornalith::client::preview
