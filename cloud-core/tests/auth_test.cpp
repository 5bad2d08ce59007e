#include "cloud-core/auth.hpp"

#include <gtest/gtest.h>

#include "cloud-core/public_url.hpp"

namespace vornalith::cloud {
namespace {

PublicUrl url(std::string_view text) {
  auto u = PublicUrl::parse(text);
  EXPECT_TRUE(u.ok()) << text;
  return u.value();
}

TEST(PublicUrl, NormalisesAndGivesTheOrigin) {
  struct Case {
    std::string in, text, origin;
    bool https;
  } cases[] = {
      {"https://cloud.example", "https://cloud.example/", "https://cloud.example", true},
      {"HTTPS://Cloud.Example:443/app/", "https://cloud.example/app/", "https://cloud.example",
       true},
      {"https://cloud.example:8443/app/", "https://cloud.example:8443/app/",
       "https://cloud.example:8443", true},
      {"http://127.0.0.1:80", "http://127.0.0.1/", "http://127.0.0.1", false},
      {"http://127.0.0.1:8080?x=1", "http://127.0.0.1:8080/?x=1", "http://127.0.0.1:8080", false},
      {"http://[::1]:9000/", "http://[::1]:9000/", "http://[::1]:9000", false},
  };
  for (const auto& c : cases) {
    PublicUrl u = url(c.in);
    EXPECT_EQ(u.text(), c.text) << c.in;
    EXPECT_EQ(u.origin(), c.origin) << c.in;
    EXPECT_EQ(u.https(), c.https) << c.in;
  }
  for (std::string_view bad : {"cloud.example", "https://", "https://host:99999", "https://h:x/"}) {
    EXPECT_FALSE(PublicUrl::parse(bad).ok()) << bad;
  }
}

TEST(Secret, BearerFirstThenTheCookieWithItsOriginCheck) {
  const PublicUrl http = url("http://cloud.test:8080");
  const PublicUrl https = url("https://cloud.test");
  struct Case {
    const PublicUrl* url;
    Headers headers;
    std::optional<std::string> text;  // none: the error below
    api::Error error = api::Error(0, "");
  } cases[] = {
      {&http, {{"Authorization", "Bearer abc"}}, "abc"},
      {&http, {{"Authorization", "Bearer "}}, ""},
      {&http, {{"Authorization", "Bearer  a b "}}, " a b "},
      {&http, {{"Authorization", "Bearer"}}, std::nullopt, api::Error(401, "sign in first")},
      {&http, {{"Authorization", "bearer abc"}}, std::nullopt, api::Error(401, "sign in first")},
      {&http, {{"Authorization", "Basic abc"}}, std::nullopt, api::Error(401, "sign in first")},
      {&http,
       {{"Authorization", "Bearer \xc3\xa9"}},
       std::nullopt,
       api::Error(401, "sign in first")},
      {&http, {}, std::nullopt, api::Error(401, "sign in first")},
      // A bearer wins over a cookie and makes the Origin irrelevant.
      {&http,
       {{"Authorization", "Bearer abc"}, {"Cookie", "vl_token=c"}, {"Origin", "https://evil"}},
       "abc"},
      {&http, {{"Cookie", "vl_token=c"}}, "c"},
      {&http, {{"Cookie", "vl_token=c"}, {"Origin", "http://cloud.test:8080"}}, "c"},
      {&http,
       {{"Cookie", "vl_token=c"}, {"Origin", "http://cloud.test:8080/"}},
       std::nullopt,
       api::Error(403, "cross-origin request")},
      {&http,
       {{"Cookie", "vl_token=c"}, {"Origin", "null"}},
       std::nullopt,
       api::Error(403, "cross-origin request")},
      {&http,
       {{"Cookie", "vl_token=c"}, {"Origin", "HTTP://cloud.test:8080"}},
       std::nullopt,
       api::Error(403, "cross-origin request")},
      {&http, {{"Cookie", "__Host-vl_token=c"}}, std::nullopt, api::Error(401, "sign in first")},
      {&https, {{"Cookie", "vl_token=c"}}, std::nullopt, api::Error(401, "sign in first")},
      {&https, {{"Cookie", "__Host-vl_token=c"}, {"Origin", "https://cloud.test"}}, "c"},
  };
  for (const auto& c : cases) {
    auto r = api::secret(*c.url, c.headers);
    if (c.text) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*r, *c.text);
    } else {
      ASSERT_FALSE(r.ok()) << *r;
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(ReadCookie, PiecesSplitAtSemicolonsAcrossHeadersFirstWins) {
  struct Case {
    Headers headers;
    std::optional<std::string> value;
  } cases[] = {
      {{{"Cookie", "a=1; vl_token=abc"}}, "abc"},
      {{{"Cookie", "a=1"}, {"Cookie", "  vl_token=abc  "}}, "abc"},
      {{{"Cookie", "vl_token=abc, b=2"}}, "abc, b=2"},
      {{{"Cookie", "xvl_token=abc"}}, std::nullopt},
      {{{"Cookie", "vl_token=first; vl_token=second"}}, "first"},
      {{{"Cookie", "vl_token=first"}, {"Cookie", "vl_token=second"}}, "first"},
      {{{"Cookie", "vl_token=\xc3\xa9"}, {"Cookie", "vl_token=ok"}}, "ok"},
      {{{"Cookie", "vl_token=abc; \xff"}}, std::nullopt},
      {{{"Cookie", "vl_token="}}, ""},
      {{{"Cookie", "vl_token=\"q%20\""}}, "\"q%20\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(api::read_cookie(c.headers, "vl_token"), c.value);
  }
}

TEST(SetCookie, ExactTextOnHttpAndHttpsClouds) {
  Headers h;
  api::set_cookie(url("https://cloud.test"), h, api::kTokenCookie, "", 0, "Strict");
  api::set_cookie(url("http://cloud.test"), h, api::kStateCookie, "s", 600, "Lax");
  api::set_token_cookie(url("http://cloud.test"), h, "vlt_x", 7776000);
  // A control byte in the value would split the header: nothing is added.
  api::set_cookie(url("http://cloud.test"), h, api::kTokenCookie, "a\r\nb", 1, "Strict");
  EXPECT_EQ(
      h,
      (Headers{
          {"Set-Cookie", "__Host-vl_token=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0; Secure"},
          {"Set-Cookie", "vl_state=s; Path=/; HttpOnly; SameSite=Lax; Max-Age=600"},
          {"Set-Cookie", "vl_token=vlt_x; Path=/; HttpOnly; SameSite=Strict; Max-Age=7776000"},
      }));
}

TEST(KindAndScope, RefusalsNameWhatIsMissing) {
  Token desktop{"d", "acc", Kind::desktop, "pc", {}, 0, std::nullopt};
  Token agent{
      "c", "acc",       Kind::controller, "agent", {Scope::kView, Scope::kControl, Scope::kShell},
      0,   std::nullopt};
  EXPECT_EQ(api::controller(desktop).error(), api::Error(403, "desktops cannot do this"));
  EXPECT_TRUE(api::controller(agent).ok());
  EXPECT_EQ(api::require(agent, Scope::kAdmin).error(), api::Error(403, "needs the admin scope"));
  EXPECT_EQ(api::require(desktop, Scope::kView).error(), api::Error(403, "needs the view scope"));
  EXPECT_TRUE(api::require(agent, Scope::kShell).ok());
}

TEST(SignedOut, StatusAndBody) {
  Response r = api::signed_out(false, api::Error(401, "sign in first"));
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(*r.headers.find("content-type"), "application/json");
  EXPECT_EQ(r.body, R"({"error":"sign in first","oidc":false})");
  EXPECT_EQ(api::signed_out(true, api::Error(403, "cross-origin request")).body,
            R"({"error":"cross-origin request","oidc":true})");
}

}  // namespace
}  // namespace vornalith::cloud
