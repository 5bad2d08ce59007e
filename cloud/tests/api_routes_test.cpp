// Every route of the JSON API against the dispatcher, on a real SQLite store: exact status,
// content type and body bytes for each method, path and way of being signed in.
#include <gtest/gtest.h>

#include <map>

#include "cloud/tests/cloud_fixture.hpp"

namespace vornalith::cloud {
namespace {

using testing::bearer;
using testing::CloudFixture;
using testing::request;

enum class Auth { none, bogus, desktop, agent, admin, cookie, cross_cookie, expired, foreign };

constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kJsonType = "application/json";

// Three tokens of the account "acc", minted a second apart, and one of another account.
struct Accounts {
  explicit Accounts(CloudFixture& f) {
    f.set_now(testing::kStart - 4);
    admin = f.mint(Grant{"acc",
                         Kind::controller,
                         "admin",
                         {Scope::kView, Scope::kControl, Scope::kShell, Scope::kAdmin},
                         std::nullopt,
                         std::nullopt});
    f.set_now(testing::kStart - 3);
    agent = f.mint(Grant{"acc",
                         Kind::controller,
                         "agent",
                         {Scope::kView, Scope::kControl, Scope::kShell},
                         std::nullopt,
                         std::nullopt});
    f.set_now(testing::kStart - 2);
    desktop =
        f.mint(Grant{"acc", Kind::desktop, "pc", {Scope::kAdmin}, std::nullopt, std::nullopt});
    f.set_now(testing::kStart - 1);
    expired = f.mint(Grant{"acc", Kind::controller, "old", {Scope::kAdmin}, 1, std::nullopt});
    other = f.mint(
        Grant{"elsewhere", Kind::controller, "x", {Scope::kAdmin}, std::nullopt, std::nullopt});
    f.set_now(testing::kStart);
  }

  Headers headers(Auth auth) const {
    switch (auth) {
      case Auth::none:
        return {};
      case Auth::bogus:
        return bearer("vlt_0000000000000000_nothing");
      case Auth::desktop:
        return bearer(desktop.text);
      case Auth::agent:
        return bearer(agent.text);
      case Auth::admin:
        return bearer(admin.text);
      case Auth::cookie:
        return {{"Cookie", "vl_token=" + admin.text}, {"Origin", "http://cloud.test:8080"}};
      case Auth::cross_cookie:
        return {{"Cookie", "vl_token=" + admin.text}, {"Origin", "http://evil.test"}};
      case Auth::expired:
        return bearer(expired.text);
      case Auth::foreign:
        return bearer(other.text);
    }
    return {};
  }

  // The expected text with {admin}, {agent}, {desktop} and {other} replaced by token ids.
  std::string fill(std::string text) const {
    const std::map<std::string, std::string> ids = {{"{admin}", admin.token.id},
                                                    {"{agent}", agent.token.id},
                                                    {"{desktop}", desktop.token.id},
                                                    {"{other}", other.token.id}};
    for (const auto& [key, id] : ids) {
      for (auto at = text.find(key); at != std::string::npos; at = text.find(key))
        text.replace(at, key.size(), id);
    }
    return text;
  }

  Minted admin, agent, desktop, expired, other;
};

Desktop announced() {
  return Desktop{1920,     1080,    "d1",
                 "studio", "linux", "0.4.10",
                 1920,     1080,    {Encoder{Codec::kH264, "libx264", false}},
                 {}};
}

const std::string kAdminJson =
    R"({"id":"{admin}","account":"acc","kind":"controller","name":"admin",)"
    R"("scopes":["view","control","shell","admin"],"created":1699999996,"expires":null})";
const std::string kAgentJson =
    R"({"id":"{agent}","account":"acc","kind":"controller","name":"agent",)"
    R"("scopes":["view","control","shell"],"created":1699999997,"expires":null})";
const std::string kDesktopJson =
    R"({"id":"{desktop}","account":"acc","kind":"desktop","name":"pc","scopes":[],)"
    R"("created":1699999998,"expires":null})";
const std::string kDesktopsJson =
    R"([{"pixel_width":1920,"pixel_height":1080,"id":"d1","name":"studio","os":"linux",)"
    R"("version":"0.4.10","width":1920,"height":1080,)"
    R"("encoders":[{"codec":"h264","name":"libx264","hardware":false}]}])";
const std::string kLogoutCookie = "vl_token=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0";

// Every row of every table, in a fixed order.
Rows everything(CloudFixture& f) {
  Rows all;
  for (const char* statement :
       {"select id, hash, account, kind, name, scopes, created, expires, signin from tokens "
        "order by id",
        "select hash, grant_json, expires from pairings order by hash",
        "select account, email, asked from email_updates order by account"}) {
    auto rows = f.sql->query(statement, {});
    EXPECT_TRUE(rows.ok());
    for (Row& row : *rows)
      all.push_back(std::move(row));
    all.push_back({});
  }
  return all;
}

struct Case {
  std::string method;
  std::string target;
  Auth auth;
  std::string content_type;  // empty: no Content-Type header
  std::string body;
  std::uint16_t status;
  std::string_view type;  // expected Content-Type, empty for none
  std::string expected;   // body, with token ids as placeholders
  std::string set_cookie = {};
};

const std::string kJ = "application/json";

const Case kCases[] = {
    // The signalling upgrade: authenticated callers only, any kind.
    {"GET", "/signal", Auth::none, "", "", 401, kText, "sign in first"},
    {"GET", "/signal", Auth::bogus, "", "", 401, kText, "invalid or expired token"},
    {"GET", "/signal", Auth::expired, "", "", 401, kText, "invalid or expired token"},
    {"GET", "/signal", Auth::desktop, "", "", 101, "", "upgrade:{desktop}"},
    {"GET", "/signal?v=1", Auth::cookie, "", "", 101, "", "upgrade:{admin}"},
    {"GET", "/signal", Auth::cross_cookie, "", "", 403, kText, "cross-origin request"},
    {"HEAD", "/signal", Auth::agent, "", "", 400, kText, "signal over GET"},
    {"HEAD", "/signal", Auth::none, "", "", 401, kText, ""},
    {"POST", "/signal", Auth::agent, "", "", 404, kText, "not found"},
    // Who am I: refusals answer JSON too.
    {"GET", "/api/me", Auth::none, "", "", 401, kJsonType,
     R"({"error":"sign in first","oidc":false})"},
    {"GET", "/api/me", Auth::bogus, "", "", 401, kJsonType,
     R"({"error":"invalid or expired token","oidc":false})"},
    {"GET", "/api/me", Auth::cross_cookie, "", "", 403, kJsonType,
     R"({"error":"cross-origin request","oidc":false})"},
    {"GET", "/api/me", Auth::agent, "", "", 200, kJsonType,
     R"({"email_updates":null,"id":"{agent}","kind":"controller","name":"agent","oidc":false,)"
     R"("scopes":["view","control","shell"],"user_account":false})"},
    {"GET", "/api/me", Auth::desktop, "", "", 200, kJsonType,
     R"({"email_updates":null,"id":"{desktop}","kind":"desktop","name":"pc","oidc":false,)"
     R"("scopes":[],"user_account":false})"},
    {"GET", "/api/me", Auth::cookie, "", "", 200, kJsonType,
     R"({"email_updates":null,"id":"{admin}","kind":"controller","name":"admin","oidc":false,)"
     R"("scopes":["view","control","shell","admin"],"user_account":false})"},
    {"HEAD", "/api/me", Auth::agent, "", "", 200, kJsonType, ""},
    {"HEAD", "/api/me", Auth::none, "", "", 401, kJsonType, ""},
    {"GET", "/API/me", Auth::agent, "", "", 404, kText, "not found"},
    {"GET", "/api/me/", Auth::agent, "", "", 404, kText, "not found"},
    {"OPTIONS", "/api/me", Auth::agent, "", "", 404, kText, "not found"},
    {"get", "/api/me", Auth::agent, "", "", 404, kText, "not found"},
    // Tokens of the caller's account: admin only.
    {"GET", "/api/tokens", Auth::none, "", "", 401, kText, "sign in first"},
    {"GET", "/api/tokens", Auth::agent, "", "", 403, kText, "needs the admin scope"},
    {"GET", "/api/tokens", Auth::desktop, "", "", 403, kText, "needs the admin scope"},
    {"GET", "/api/tokens", Auth::admin, "", "", 200, kJsonType,
     "[" + kAdminJson + "," + kAgentJson + "," + kDesktopJson + "]"},
    {"GET", "/api/tokens", Auth::foreign, "", "", 200, kJsonType,
     R"([{"id":"{other}","account":"elsewhere","kind":"controller","name":"x",)"
     R"("scopes":["admin"],"created":1699999999,"expires":null}])"},
    {"HEAD", "/api/tokens", Auth::admin, "", "", 200, kJsonType, ""},
    {"POST", "/api/tokens", Auth::admin, "", "", 404, kText, "not found"},
    // Desktops: controllers only.
    {"GET", "/api/desktops", Auth::none, "", "", 401, kText, "sign in first"},
    {"GET", "/api/desktops", Auth::desktop, "", "", 403, kText, "desktops cannot do this"},
    {"GET", "/api/desktops", Auth::agent, "", "", 200, kJsonType, kDesktopsJson},
    {"GET", "/api/desktops?x=1", Auth::cookie, "", "", 200, kJsonType, kDesktopsJson},
    {"GET", "/api/desktops/", Auth::agent, "", "", 404, kText, "not found"},
    {"PUT", "/api/desktops", Auth::agent, "", "", 404, kText, "not found"},
    {"HEAD", "/api/desktops", Auth::agent, "", "", 200, kJsonType, ""},
    // Leases: desktops renew them for a controller of their own account.
    {"POST", "/api/lease", Auth::none, kJ, R"({"controller":"{agent}"})", 401, kText,
     "sign in first"},
    {"POST", "/api/lease", Auth::agent, "", "garbage", 403, kText,
     "only desktops renew session leases"},
    {"POST", "/api/lease", Auth::desktop, kJ, R"({"controller":"{agent}"})", 200, kJsonType,
     R"({"seconds":60,"scopes":["view","control","shell"]})"},
    {"POST", "/api/lease", Auth::desktop, kJ, R"(["{admin}"])", 200, kJsonType,
     R"({"seconds":60,"scopes":["view","control","shell","admin"]})"},
    {"POST", "/api/lease", Auth::desktop, "", R"({"controller":"{agent}"})", 415, kText,
     "expected a JSON body"},
    {"POST", "/api/lease", Auth::desktop, kJ, "{}", 400, kText,
     "bad request: missing field `controller` at line 1 column 2"},
    {"POST", "/api/lease", Auth::desktop, kJ, R"({"controller":"{desktop}"})", 403, kText,
     "session authorization was revoked or expired"},
    {"POST", "/api/lease", Auth::desktop, kJ, R"({"controller":"{other}"})", 403, kText,
     "session authorization was revoked or expired"},
    {"POST", "/api/lease", Auth::desktop, kJ, R"({"controller":"nope"})", 403, kText,
     "session authorization was revoked or expired"},
    {"GET", "/api/lease", Auth::desktop, "", "", 404, kText, "not found"},
    // Redeeming needs no token.
    {"POST", "/api/redeem", Auth::none, "", "", 415, kText, "expected a JSON body"},
    {"POST", "/api/redeem", Auth::none, kJ, R"({"code":"AAAAA-AAAAA"})", 404, kText,
     "wrong or expired code"},
    {"POST", "/api/redeem", Auth::none, kJ, R"({"cookie":true})", 400, kText,
     "bad request: missing field `code` at line 1 column 15"},
    // Pairing codes: admin first, then the body.
    {"POST", "/api/pairings", Auth::none, kJ, "{}", 401, kText, "sign in first"},
    {"POST", "/api/pairings", Auth::agent, "", "not json", 403, kText, "needs the admin scope"},
    {"POST", "/api/pairings", Auth::admin, "", "", 415, kText, "expected a JSON body"},
    {"POST", "/api/pairings", Auth::admin, kJ, R"({"kind":"desktop","name":"pc","ttl":0})", 400,
     kText, "ttl must be between a second and ten years"},
    {"POST", "/api/pairings", Auth::admin, kJ, R"({"kind":"desktop","name":"pc","ttl":-5})", 400,
     kText, "ttl must be between a second and ten years"},
    {"POST", "/api/pairings", Auth::admin, kJ, R"({"kind":"desktop","name":"pc","ttl":315360001})",
     400, kText, "ttl must be between a second and ten years"},
    {"POST", "/api/pairings", Auth::admin, kJ, R"({"kind":"desktop","name":"   "})", 400, kText,
     "a name is one to 128 characters"},
    // Email updates: body first, then the admin scope; never anything to answer here.
    {"POST", "/api/email-updates", Auth::none, "", "", 401, kText, "sign in first"},
    {"POST", "/api/email-updates", Auth::agent, "", "", 415, kText, "expected a JSON body"},
    {"POST", "/api/email-updates", Auth::agent, kJ, R"({"question":"q","subscribe":true})", 403,
     kText, "needs the admin scope"},
    {"POST", "/api/email-updates", Auth::admin, kJ, R"({"question":"q","subscribe":true})", 409,
     kText, "there is nothing to answer"},
    // Sign-out: the body is optional and only read when present.
    {"POST", "/api/logout", Auth::none, "", "", 401, kText, "sign in first"},
    {"POST", "/api/logout", Auth::agent, "", "", 204, "", "", kLogoutCookie},
    {"POST", "/api/logout", Auth::agent, kJ, "null", 204, "", "", kLogoutCookie},
    {"POST", "/api/logout", Auth::admin, kJ, R"({"decline_email_updates":"q"})", 204, "", "",
     kLogoutCookie},
    {"POST", "/api/logout", Auth::agent, "", "{}", 415, kText, "expected a JSON body"},
    {"POST", "/api/logout", Auth::agent, kJ, "{} {}", 400, kText,
     "bad request: trailing characters at line 1 column 4"},
    {"POST", "/api/logout", Auth::cross_cookie, "", "", 403, kText, "cross-origin request"},
    // Revocation.
    {"DELETE", "/api/tokens/{agent}", Auth::none, "", "", 401, kText, "sign in first"},
    {"DELETE", "/api/tokens/{agent}", Auth::agent, "", "", 403, kText, "needs the admin scope"},
    {"DELETE", "/api/tokens/{agent}", Auth::admin, "", "", 204, "", ""},
    {"DELETE", "/api/tokens//api/tokens/{agent}", Auth::admin, "", "", 204, "", ""},
    {"DELETE", "/api/tokens/api/tokens/{agent}", Auth::admin, "", "", 404, kText, "no such token"},
    {"DELETE", "/api/tokens/{other}", Auth::admin, "", "", 404, kText, "no such token"},
    {"DELETE", "/api/tokens/", Auth::admin, "", "", 404, kText, "no such token"},
    {"DELETE", "/api/tokens", Auth::admin, "", "", 404, kText, "not found"},
    {"DELETE", "/api/tokens/{admin}", Auth::cookie, "", "", 204, "", ""},
    {"GET", "/api/tokens/{agent}", Auth::admin, "", "", 404, kText, "not found"},
    {"GET", "/", Auth::admin, "", "", 404, kText, "not found"},
    {"GET", "", Auth::admin, "", "", 404, kText, "not found"},
};

TEST(ApiRoutes, EveryRouteMethodAndWayOfSigningIn) {
  for (const Case& c : kCases) {
    CloudFixture f;
    Accounts accounts(f);
    f.hub->listed = {announced()};
    Headers headers = accounts.headers(c.auth);
    if (!c.content_type.empty()) headers.add("Content-Type", c.content_type);
    const std::string label = c.method + " " + c.target + " as " +
                              std::to_string(static_cast<int>(c.auth)) + " with " + c.body;
    const Rows before = everything(f);
    Response r = f.call(request(c.method, accounts.fill(c.target), headers, accounts.fill(c.body)));
    EXPECT_EQ(r.status, c.status) << label << " -> " << r.body;
    // A refusal leaves nothing behind in the file.
    if (r.status >= 400) {
      EXPECT_EQ(everything(f), before) << label;
    }
    const std::string* type = r.headers.find("Content-Type");
    if (c.type.empty()) {
      EXPECT_EQ(type, nullptr) << label;
    } else {
      ASSERT_NE(type, nullptr) << label;
      EXPECT_EQ(*type, c.type) << label;
    }
    EXPECT_EQ(r.body, accounts.fill(c.expected)) << label;
    const std::string* cookie = r.headers.find("Set-Cookie");
    if (c.set_cookie.empty()) {
      EXPECT_EQ(cookie, nullptr) << label;
    } else {
      ASSERT_NE(cookie, nullptr) << label;
      EXPECT_EQ(*cookie, c.set_cookie) << label;
    }
  }
}

TEST(ApiRoutes, HeadAnswersLikeGetWithoutTheBody) {
  CloudFixture f;
  Accounts accounts(f);
  f.hub->listed = {announced()};
  for (std::string target : {"/api/desktops", "/api/me", "/api/tokens", "/nowhere"}) {
    Response get = f.call(request("GET", target, accounts.headers(Auth::admin)));
    Response head = f.call(request("HEAD", target, accounts.headers(Auth::admin)));
    EXPECT_EQ(head.status, get.status) << target;
    EXPECT_EQ(head.headers, get.headers) << target;
    EXPECT_TRUE(head.body.empty()) << target;
  }
}

TEST(ApiRoutes, RevokingEndsTheTokenEverywhereInOrder) {
  CloudFixture f;
  Accounts accounts(f);
  Response r = f.call(
      request("DELETE", "/api/tokens/" + accounts.agent.token.id, accounts.headers(Auth::admin)));
  ASSERT_EQ(r.status, 204);
  EXPECT_EQ(f.hub->kicked, std::vector<std::string>{accounts.agent.token.id});
  EXPECT_EQ(f.relay->revoked, std::vector<std::string>{accounts.agent.token.id});
  EXPECT_EQ(f.call(request("GET", "/api/me", accounts.headers(Auth::agent))).status, 401);
  // A lease for the revoked controller is refused at the desktop's next renewal.
  Headers desktop = accounts.headers(Auth::desktop);
  desktop.add("Content-Type", "application/json");
  Response lease = f.call(request("POST", "/api/lease", desktop,
                                  R"({"controller":")" + accounts.agent.token.id + "\"}"));
  EXPECT_EQ(lease.status, 403);
  EXPECT_EQ(lease.body, "session authorization was revoked or expired");
}

TEST(ApiRoutes, SignOutDeletesTheCallersTokenAndEndsIt) {
  CloudFixture f("https://cloud.test");
  Accounts accounts(f);
  Response r = f.call(request("POST", "/api/logout", accounts.headers(Auth::agent)));
  ASSERT_EQ(r.status, 204);
  EXPECT_EQ(*r.headers.find("Set-Cookie"),
            "__Host-vl_token=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0; Secure");
  EXPECT_EQ(f.hub->kicked, std::vector<std::string>{accounts.agent.token.id});
  EXPECT_EQ(f.relay->revoked, std::vector<std::string>{accounts.agent.token.id});
  auto gone = f.cloud->store().alive(accounts.agent.token.id);
  ASSERT_TRUE(gone.ok());
  EXPECT_FALSE(*gone);
}

TEST(ApiRoutes, LeaseNeverOutlivesEitherToken) {
  struct Case {
    std::optional<std::int64_t> desktop_ttl, controller_ttl;
    std::uint16_t status;
    std::string body;
  } cases[] = {
      {std::nullopt, std::nullopt, 200, R"({"seconds":60,"scopes":[]})"},
      {10, std::nullopt, 200, R"({"seconds":10,"scopes":[]})"},
      {100, 30, 200, R"({"seconds":30,"scopes":[]})"},
      {std::nullopt, 20, 200, R"({"seconds":20,"scopes":[]})"},
      {3600, 3600, 200, R"({"seconds":60,"scopes":[]})"},
  };
  for (const auto& c : cases) {
    CloudFixture f;
    auto desktop = f.mint(Grant{"a", Kind::desktop, "pc", {}, c.desktop_ttl, std::nullopt});
    auto agent = f.mint(Grant{"a", Kind::controller, "bare", {}, c.controller_ttl, std::nullopt});
    Response r = f.call(request("POST", "/api/lease", testing::bearer_json(desktop.text),
                                R"({"controller":")" + agent.token.id + "\"}"));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
  // The controller's token expires while the desktop asks: refused once it is over.
  CloudFixture f;
  auto desktop = f.mint(Grant{"a", Kind::desktop, "pc", {}, std::nullopt, std::nullopt});
  auto agent = f.mint(Grant{"a", Kind::controller, "soon", {}, 5, std::nullopt});
  f.set_now(testing::kStart + 5);
  Response r = f.call(request("POST", "/api/lease", testing::bearer_json(desktop.text),
                              R"({"controller":")" + agent.token.id + "\"}"));
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "session authorization was revoked or expired");
}

TEST(ApiRoutes, PairThenRedeemWithAndWithoutTheCookie) {
  CloudFixture f;
  Accounts accounts(f);
  auto pair = [&](std::string body) {
    return f.call(
        request("POST", "/api/pairings", testing::bearer_json(accounts.admin.text), body));
  };
  Response made = pair(R"({"kind":"controller","name":"  browser ","scopes":["view"]})");
  ASSERT_EQ(made.status, 200) << made.body;
  auto code = json::parse(made.body);
  ASSERT_TRUE(code.ok());
  const std::string shown = code->find("code")->string();
  EXPECT_EQ(made.body, R"({"code":")" + shown + R"(","expires":1700000600})");

  Headers json_only{{"Content-Type", "application/json"}};
  Response cookie = f.call(
      request("POST", "/api/redeem", json_only, R"({"code":")" + shown + R"(","cookie":true})"));
  ASSERT_EQ(cookie.status, 200);
  EXPECT_EQ(cookie.body, R"({"name":"  browser "})");
  const std::string set = *cookie.headers.find("Set-Cookie");
  EXPECT_TRUE(set.starts_with("vl_token=vlt_" + account_tag("acc") + "_")) << set;
  EXPECT_TRUE(set.ends_with("; Path=/; HttpOnly; SameSite=Strict; Max-Age=7776000")) << set;
  // The same code again: consumed.
  Response again = f.call(
      request("POST", "/api/redeem", json_only, R"({"code":")" + shown + R"(","cookie":true})"));
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, "wrong or expired code");

  // A code with a ttl: the cookie lives as long as the token, and without "cookie" the text
  // comes back in the JSON.
  Response timed = pair(R"({"kind":"desktop","name":"pc2","ttl":3600})");
  const std::string timed_code = json::parse(timed.body)->find("code")->string();
  f.set_now(testing::kStart + 100);
  Response with_cookie = f.call(request("POST", "/api/redeem", json_only,
                                        R"({"code":")" + timed_code + R"(","cookie":true})"));
  EXPECT_TRUE(with_cookie.headers.find("Set-Cookie")->ends_with("Max-Age=3600"));

  Response plain = pair(R"({"kind":"desktop","name":"pc3","scopes":["admin"]})");
  std::string lower = json::parse(plain.body)->find("code")->string();
  for (char& ch : lower)
    ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  Response minted_answer =
      f.call(request("POST", "/api/redeem", json_only, R"({"code":" )" + lower + R"( "})"));
  ASSERT_EQ(minted_answer.status, 200);
  auto m = json::parse(minted_answer.body);
  ASSERT_TRUE(m.ok());
  const std::string text = m->find("token")->string();
  EXPECT_EQ(minted_answer.body, R"({"id":")" + m->find("id")->string() +
                                    R"(","kind":"desktop","name":"pc3","token":")" + text + "\"}");
  Response me = f.call(request("GET", "/api/me", bearer(text)));
  EXPECT_NE(me.body.find(R"("kind":"desktop")"), std::string::npos);
  EXPECT_NE(me.body.find(R"("scopes":[])"), std::string::npos);
}

TEST(ApiRoutes, UserAccountFollowsTheProvidersIssuer) {
  auto provider = std::make_shared<testing::FixedProvider>();
  struct Case {
    std::string account;
    bool user;
  } cases[] = {
      {"https://issuer.test#sub-1", true},    {"https://issuer.test#", true},
      {"https://issuer.test", false},         {"https://issuer.test/#x", false},
      {"other#https://issuer.test#x", false}, {"default", false},
  };
  for (const auto& c : cases) {
    CloudFixture f("http://cloud.test:8080", provider);
    auto t = f.mint(Grant{c.account, Kind::controller, "n", {}, std::nullopt, std::nullopt});
    Response r = f.call(request("GET", "/api/me", bearer(t.text)));
    EXPECT_NE(r.body.find(c.user ? R"("user_account":true)" : R"("user_account":false)"),
              std::string::npos)
        << c.account << " " << r.body;
    EXPECT_NE(r.body.find(R"("oidc":true)"), std::string::npos);
  }
  CloudFixture f("http://cloud.test:8080", provider);
  EXPECT_EQ(f.call(request("GET", "/api/me")).body, R"({"error":"sign in first","oidc":true})");
}

TEST(ApiRoutes, EmailUpdatesQuestionIsNeverAnsweredAndStays) {
  CloudFixture f;
  Accounts accounts(f);
  ASSERT_TRUE(f.sql
                  ->query("insert into email_updates (account, email, asked) values (?, ?, ?)",
                          {Value("acc"), Value("a@b.c"), Value(testing::kStart - 10)})
                  .ok());
  const std::string id = question_id("acc", "a@b.c");
  for (std::string question : {id, std::string("0000000000000000")}) {
    Response r =
        f.call(request("POST", "/api/email-updates", testing::bearer_json(accounts.admin.text),
                       R"({"question":")" + question + R"(","subscribe":true})"));
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body, "there is nothing to answer");
  }
  auto still = f.cloud->store().email_updates_question("acc");
  ASSERT_TRUE(still.ok());
  EXPECT_EQ(*still, std::optional<std::string>("a@b.c"));
  Response me = f.call(request("GET", "/api/me", bearer(accounts.admin.text)));
  EXPECT_TRUE(me.body.starts_with(R"({"email_updates":null,)"));
}

}  // namespace
}  // namespace vornalith::cloud
