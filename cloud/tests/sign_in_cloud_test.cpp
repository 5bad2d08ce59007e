// The sign-in routes on the cloud core itself: the cookies of an https cloud, and what minting a
// sign-in token ends of the account's earlier ones.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cloud-core/oidc.hpp"
#include "cloud/http_adapter.hpp"
#include "cloud/tests/cloud_fixture.hpp"
#include "cloud/tests/issuer_support.hpp"

namespace vornalith::cloud {
namespace {

using testing::CloudFixture;
using testing::IssuerDouble;
using testing::request;

std::vector<std::string> cookies_of(const Response& response) {
  std::vector<std::string> out;
  for (auto value : response.headers.all("Set-Cookie"))
    out.emplace_back(value);
  return out;
}

Response answer(CloudFixture& f, Request r) {
  return testing::run(f.cloud->sign_in_answer(f.sockets, std::move(r)));
}

TEST(SignInOnHttpsCloud, CookiesAreHostPrefixedAndSecure) {
  IssuerDouble issuer;
  issuer.script(R"({"redirect_uri":"https://cloud.test/callback"})");
  CloudFixture f("https://cloud.test/base",
                 std::make_shared<Oidc>(issuer.url(), "vornalith", std::nullopt,
                                        std::make_shared<HttpAdapter>()));

  Response login = answer(f, request("GET", "/login"));
  ASSERT_EQ(login.status, 303) << login.body;
  const std::string* location = login.headers.find("Location");
  ASSERT_NE(location, nullptr);
  auto set = cookies_of(login);
  ASSERT_EQ(set.size(), 1u);
  const std::string prefix = "__Host-vl_state=";
  ASSERT_TRUE(set[0].starts_with(prefix)) << set[0];
  EXPECT_TRUE(set[0].ends_with("; Path=/; HttpOnly; SameSite=Lax; Max-Age=600; Secure"));
  std::string state_cookie = set[0].substr(prefix.size(), set[0].find(';') - prefix.size());

  // The issuer sends the browser to the callback on the cloud's origin, whatever its path.
  std::string authorize = peer::testing::Child({"/usr/bin/curl", "-sS", "-o", "/dev/null", "-w",
                                                "%{redirect_url}\n", *location})
                              .line()
                              .value_or("");
  ASSERT_TRUE(authorize.starts_with("https://cloud.test/callback?code=")) << authorize;
  std::string target = authorize.substr(std::string("https://cloud.test").size());

  // The bare name is not the cookie of an https cloud.
  Response bare =
      answer(f, request("GET", target, Headers{{"Cookie", "vl_state=" + state_cookie}}));
  EXPECT_EQ(bare.status, 400);
  EXPECT_EQ(bare.body, "sign-in expired; try again");

  Response signed_in =
      answer(f, request("GET", target, Headers{{"Cookie", prefix + state_cookie}}));
  ASSERT_EQ(signed_in.status, 303) << signed_in.body;
  EXPECT_EQ(*signed_in.headers.find("Location"), "/");
  set = cookies_of(signed_in);
  ASSERT_EQ(set.size(), 2u);
  EXPECT_EQ(set[0], "__Host-vl_state=; Path=/; HttpOnly; SameSite=Lax; Max-Age=0; Secure");
  EXPECT_TRUE(set[1].starts_with("__Host-vl_token=vlt_")) << set[1];
  EXPECT_TRUE(set[1].ends_with("; Path=/; HttpOnly; SameSite=Strict; Max-Age=7776000; Secure"));

  auto tokens = f.cloud->store().tokens(issuer.url() + "#alice");
  ASSERT_TRUE(tokens.ok());
  ASSERT_EQ(tokens->size(), 1u);
  EXPECT_EQ(tokens->at(0).expires, testing::kStart + 7'776'000);
}

// An account keeps its 64 newest sign-in tokens: the next sign-in deletes the oldest, and that
// token's signalling connections and relay allocations end before the sign-in answers.
TEST(SignInOnCloud, EndsTheSignInTokensItPushesOut) {
  auto oidc = std::make_shared<Oidc>("https://idp.test", "vornalith", std::nullopt,
                                     std::make_shared<HttpAdapter>());
  CloudFixture f("http://cloud.test:8080", oidc);
  User zed{"zed", std::nullopt, json::Value()};
  Grant grant =
      oidc->grant(zed, Kind::controller, "browser",
                  {Scope::kView, Scope::kControl, Scope::kShell, Scope::kAdmin}, 7'776'000);
  std::vector<std::string> ids;
  for (int i = 0; i < 64; ++i) {
    f.set_now(testing::kStart + i);
    auto minted = f.cloud->sign_in(f.sockets, grant);
    ASSERT_TRUE(minted.ok()) << minted.error().message();
    ids.push_back(minted->token.id);
  }
  EXPECT_TRUE(f.hub->kicked.empty());
  EXPECT_TRUE(f.relay->revoked.empty());

  f.set_now(testing::kStart + 64);
  auto newest = f.cloud->sign_in(f.sockets, grant);
  ASSERT_TRUE(newest.ok());
  EXPECT_EQ(f.hub->kicked, std::vector<std::string>{ids[0]});
  EXPECT_EQ(f.relay->revoked, std::vector<std::string>{ids[0]});
  auto left = f.cloud->store().tokens("https://idp.test#zed");
  ASSERT_TRUE(left.ok());
  EXPECT_EQ(left->size(), 64u);
  EXPECT_EQ(left->back().id, newest->token.id);
}

}  // namespace
}  // namespace vornalith::cloud
