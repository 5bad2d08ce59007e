#include "client/preview/key.hpp"

#include <climits>
#include <memory>
#include <utility>
#include <vector>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include "client/detail/base64.hpp"

namespace vornalith::client::preview {

namespace {

constexpr const char* kCurve = "prime256v1";
constexpr std::uint8_t kUncompressed = 0x04;

struct FreeKey {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct FreeKeyContext {
  void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
struct FreeCipherContext {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
struct FreeCipher {
  void operator()(EVP_CIPHER* cipher) const { EVP_CIPHER_free(cipher); }
};
using PrivateKey = std::unique_ptr<EVP_PKEY, FreeKey>;
using KeyContext = std::unique_ptr<EVP_PKEY_CTX, FreeKeyContext>;
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, FreeCipherContext>;
using Cipher = std::unique_ptr<EVP_CIPHER, FreeCipher>;

// A P-256 key from its parts: the point alone (`private_key` empty) or the full pair.
PrivateKey from_data(std::span<const std::uint8_t> point, std::span<const std::uint8_t> private_key,
                     int selection) {
  KeyContext context(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!context || EVP_PKEY_fromdata_init(context.get()) <= 0) return nullptr;
  std::vector<OSSL_PARAM> params;
  params.push_back(
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(kCurve), 0));
  if (!point.empty()) {
    params.push_back(OSSL_PARAM_construct_octet_string(
        OSSL_PKEY_PARAM_PUB_KEY, const_cast<std::uint8_t*>(point.data()), point.size()));
  }
  std::vector<unsigned char> native(private_key.size());
  if (!private_key.empty()) {
    for (std::size_t i = 0; i < private_key.size(); ++i) {
      native[i] = private_key[private_key.size() - 1 - i];
    }
    // OSSL_PARAM_UNSIGNED_INTEGER data is in native byte order; this build is little-endian.
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);
    params.push_back(
        OSSL_PARAM_construct_BN(OSSL_PKEY_PARAM_PRIV_KEY, native.data(), native.size()));
  }
  params.push_back(OSSL_PARAM_construct_end());
  EVP_PKEY* key = nullptr;
  const int made = EVP_PKEY_fromdata(context.get(), &key, selection, params.data());
  OPENSSL_cleanse(native.data(), native.size());
  if (made <= 0) return nullptr;
  return PrivateKey(key);
}

// The uncompressed point of a private scalar, or empty when it is no valid scalar.
std::vector<std::uint8_t> point_of(std::span<const std::uint8_t> scalar) {
  std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group(
      EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1), EC_GROUP_free);
  std::unique_ptr<BIGNUM, decltype(&BN_clear_free)> number(
      BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), nullptr), BN_clear_free);
  if (!group || !number || BN_is_zero(number.get()) ||
      BN_cmp(number.get(), EC_GROUP_get0_order(group.get())) >= 0) {
    return {};
  }
  std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)> point(EC_POINT_new(group.get()),
                                                            EC_POINT_free);
  std::vector<std::uint8_t> out(kPointBytes);
  if (!point ||
      EC_POINT_mul(group.get(), point.get(), number.get(), nullptr, nullptr, nullptr) != 1 ||
      EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, out.data(),
                         out.size(), nullptr) != kPointBytes) {
    return {};
  }
  return out;
}

// The public half of `own` as an uncompressed point, or empty.
std::vector<std::uint8_t> public_point(EVP_PKEY* own) {
  std::vector<std::uint8_t> point(kPointBytes);
  std::size_t size = 0;
  if (EVP_PKEY_get_octet_string_param(own, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(),
                                      point.size(), &size) <= 0 ||
      size != kPointBytes || point[0] != kUncompressed) {
    return {};
  }
  return point;
}

}  // namespace

// The key agreement and derivation, under whichever private key.
struct Agreement {
  static Result<Key> agree(EVP_PKEY* own, std::string_view browser_key);
};

Result<Key> Agreement::agree(EVP_PKEY* own, std::string_view browser_key) {
  std::vector<std::uint8_t> ours = public_point(own);
  if (ours.empty()) return Error("export preview key");

  auto decoded = detail::base64_decode(browser_key);
  if (!decoded.ok()) return decoded.error();
  const std::vector<std::uint8_t>& theirs = decoded.value();
  // Only the uncompressed form is taken; a compressed point would be accepted by OpenSSL.
  if (theirs.size() != kPointBytes || theirs[0] != kUncompressed) {
    return Error(std::string(kInvalidPreviewKey));
  }
  PrivateKey peer = from_data(theirs, {}, EVP_PKEY_PUBLIC_KEY);
  if (!peer) return Error(std::string(kInvalidPreviewKey));

  KeyContext context(EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr));
  std::array<std::uint8_t, 32> secret{};
  std::size_t size = secret.size();
  // The peer is checked to be a point of the curve before it is used.
  if (!context || EVP_PKEY_derive_init(context.get()) <= 0 ||
      EVP_PKEY_derive_set_peer_ex(context.get(), peer.get(), 1) <= 0 ||
      EVP_PKEY_derive(context.get(), secret.data(), &size) <= 0 || size != secret.size()) {
    OPENSSL_cleanse(secret.data(), secret.size());
    return Error(std::string(kInvalidPreviewKey));
  }

  std::array<std::uint8_t, 32> cipher{};
  unsigned int digest = 0;
  Cipher aes(EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr));
  const bool derived = aes &&
                       EVP_Digest(secret.data(), secret.size(), cipher.data(), &digest,
                                  EVP_sha256(), nullptr) == 1 &&
                       digest == cipher.size();
  OPENSSL_cleanse(secret.data(), secret.size());
  if (!derived) return Error("derive preview key");
  return Key(cipher, detail::base64_encode(ours));
}

Result<Key> Key::make(std::string_view browser_key) {
  PrivateKey own(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!own) return Error("generate preview key");
  return Agreement::agree(own.get(), browser_key);
}

Result<Key> Key::make(std::span<const std::uint8_t, kPrivateKeyBytes> private_key,
                      std::string_view browser_key) {
  // OpenSSL does not compute the public half of a key given by its scalar.
  const std::vector<std::uint8_t> point = point_of(private_key);
  if (point.empty()) return Error("generate preview key");
  PrivateKey own = from_data(point, private_key, EVP_PKEY_KEYPAIR);
  if (!own) return Error("generate preview key");
  return Agreement::agree(own.get(), browser_key);
}

Key::~Key() {
  OPENSSL_cleanse(cipher_.data(), cipher_.size());
}

Result<signalling::Preview> Key::encrypt(std::string session,
                                         std::span<const std::uint8_t> image) const {
  std::array<std::uint8_t, kNonceBytes> nonce{};
  if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) {
    return Error("preview randomness");
  }
  return encrypt(std::move(session), image, nonce);
}

Result<signalling::Preview> Key::encrypt(std::string session, std::span<const std::uint8_t> image,
                                         std::span<const std::uint8_t, kNonceBytes> nonce) const {
  const Error failed("encrypt preview");
  if (image.size() > INT_MAX - kTagBytes || session.size() > INT_MAX) return failed;
  CipherContext context(EVP_CIPHER_CTX_new());
  std::vector<std::uint8_t> sealed(image.size() + kTagBytes);
  int size = 0;
  int last = 0;
  if (!context ||
      EVP_EncryptInit_ex2(context.get(), EVP_aes_256_gcm(), cipher_.data(), nonce.data(),
                          nullptr) != 1 ||
      EVP_EncryptUpdate(context.get(), nullptr, &size,
                        reinterpret_cast<const unsigned char*>(session.data()),
                        static_cast<int>(session.size())) != 1 ||
      EVP_EncryptUpdate(context.get(), sealed.data(), &size, image.data(),
                        static_cast<int>(image.size())) != 1 ||
      EVP_EncryptFinal_ex(context.get(), sealed.data() + size, &last) != 1 ||
      static_cast<std::size_t>(size + last) != image.size() ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes),
                          sealed.data() + image.size()) != 1) {
    return failed;
  }
  signalling::Preview preview;
  preview.session = std::move(session);
  preview.key = public_key_;
  preview.nonce = detail::base64_encode(nonce);
  preview.frame = detail::base64_encode(sealed);
  return preview;
}

}  // namespace vornalith::client::preview
