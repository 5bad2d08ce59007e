// Admission of preview requests into a connection's key table, and the sealing of one thumbnail
// for every stored key.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <memory>
#include <string>

#include "client/detail/base64.hpp"
#include "client/preview/keys.hpp"

namespace vornalith::client::preview {
namespace {

// A browser's public key: standard Base64 of a fresh uncompressed P-256 point.
std::string browser_key() {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free);
  std::vector<std::uint8_t> point(kPointBytes);
  std::size_t size = 0;
  EVP_PKEY_get_octet_string_param(key.get(), "encoded-pub-key", point.data(), point.size(), &size);
  point.resize(size);
  return detail::base64_encode(point);
}

signalling::PreviewRequest request(std::string session, std::vector<Scope> scopes = {Scope::kView},
                                   std::string key = browser_key()) {
  return signalling::PreviewRequest{std::move(session), "d", std::move(key),
                                    Caller{"t", "browser", std::move(scopes)}};
}

std::optional<Signal> refused(std::string session, std::string_view reason) {
  return Signal(signalling::Close{std::move(session), std::string(reason)});
}

TEST(PreviewKeys, AdmitsViewersUpToTheLimit) {
  Keys keys;
  // Without the view scope, or with a key that is no point: refused, nothing stored.
  EXPECT_EQ(keys.admit(request("c", {Scope::kControl, Scope::kShell})),
            refused("c", "preview unavailable"));
  EXPECT_EQ(keys.admit(request("k", {Scope::kView}, "QUJD")), refused("k", "invalid preview key"));
  EXPECT_TRUE(keys.empty());

  for (std::size_t i = 0; i + 1 < kMaxKeys; ++i)
    ASSERT_EQ(keys.admit(request("s" + std::to_string(i))), std::nullopt);
  // With one place left a stored session's key is replaced, without taking the place.
  const std::vector<std::uint8_t> image = {1, 2, 3};
  const std::string before = std::get<signalling::Preview>(keys.seal(image)[0]).key;
  EXPECT_EQ(keys.admit(request("s0")), std::nullopt);
  EXPECT_EQ(keys.size(), kMaxKeys - 1);
  std::string after;
  for (const Signal& s : keys.seal(image)) {
    const auto& p = std::get<signalling::Preview>(s);
    if (p.session == "s0") after = p.key;
  }
  EXPECT_NE(after, before);

  EXPECT_EQ(keys.admit(request("last")), std::nullopt);
  EXPECT_EQ(keys.size(), kMaxKeys);
  // The count comes first: a full table refuses even a stored session.
  EXPECT_EQ(keys.admit(request("one more")), refused("one more", "preview unavailable"));
  EXPECT_EQ(keys.admit(request("s0")), refused("s0", "preview unavailable"));

  keys.drop("s0");
  keys.drop("never stored");
  EXPECT_EQ(keys.size(), kMaxKeys - 1);
  EXPECT_EQ(keys.admit(request("one more")), std::nullopt);
}

TEST(PreviewKeys, SealsOneThumbnailForEveryStoredSession) {
  Keys keys;
  ASSERT_EQ(keys.admit(request("a")), std::nullopt);
  ASSERT_EQ(keys.admit(request("b")), std::nullopt);
  const std::vector<std::uint8_t> image(1000, 7);
  auto sealed = keys.seal(image);
  ASSERT_EQ(sealed.size(), 2u);
  std::vector<std::string> sessions;
  for (const Signal& s : sealed) {
    const auto& p = std::get<signalling::Preview>(s);
    sessions.push_back(p.session);
    // The image and its tag, in Base64.
    EXPECT_EQ(detail::base64_decode(p.frame).value().size(), image.size() + kTagBytes);
  }
  std::sort(sessions.begin(), sessions.end());
  EXPECT_EQ(sessions, (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace vornalith::client::preview
