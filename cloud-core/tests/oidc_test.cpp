#include "cloud-core/oidc.hpp"

#include <cctype>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "cloud-core/sign_in_state.hpp"

namespace vornalith::cloud {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kIssuer = "https://idp.example";
constexpr std::string_view kCallback = "https://cloud.example/callback";

template <class T>
asio::awaitable<void> keep(asio::awaitable<T> task, std::optional<T>* out) {
  out->emplace(co_await std::move(task));
}

// Runs the task to its end on this thread (results need not be default-constructible).
template <class T>
T await(asio::awaitable<T> task) {
  asio::io_context context;
  std::optional<T> out;
  auto done = asio::co_spawn(context, keep(std::move(task), &out), asio::use_future);
  context.run();
  done.get();
  return std::move(*out);
}

// Answers by URL (query left out); a URL's answers are used in order and its last one repeats.
class ScriptedHttp final : public Http {
 public:
  void on(const std::string& url, std::vector<HttpResult> answers) {
    answers_[url] = std::move(answers);
  }
  asio::awaitable<HttpResult> send(OutboundRequest request) override {
    sent.push_back(request);
    std::string url = request.url.substr(0, request.url.find('?'));
    auto found = answers_.find(url);
    if (found == answers_.end() || found->second.empty()) {
      co_return HttpFailure{"connection refused"};
    }
    HttpResult answer = found->second.front();
    if (found->second.size() > 1) found->second.erase(found->second.begin());
    co_return answer;
  }
  std::size_t count(const std::string& url) const {
    std::size_t n = 0;
    for (const auto& r : sent) {
      if (r.url.substr(0, r.url.find('?')) == url) ++n;
    }
    return n;
  }

  std::vector<OutboundRequest> sent;

 private:
  std::map<std::string, std::vector<HttpResult>> answers_;
};

OutboundResponse json_answer(uint16_t status, std::string body) {
  return OutboundResponse{status, {{"Content-Type", "application/json"}}, std::move(body)};
}

std::string discovery(std::string_view issuer, bool device = true, bool userinfo = true) {
  std::string base(kIssuer);
  std::string doc = R"({"issuer":")" + std::string(issuer) + R"(","authorization_endpoint":")" +
                    base + R"(/authorize","token_endpoint":")" + base + "/token\"";
  if (userinfo) doc += R"(,"userinfo_endpoint":")" + base + "/userinfo\"";
  if (device) doc += R"(,"device_authorization_endpoint":")" + base + "/device\"";
  return doc + R"(,"scopes_supported":["openid"]})";
}

const std::string kDiscoveryUrl = std::string(kIssuer) + "/.well-known/openid-configuration";
const std::string kTokenUrl = std::string(kIssuer) + "/token";
const std::string kUserinfoUrl = std::string(kIssuer) + "/userinfo";

struct Fixture {
  explicit Fixture(std::string issuer = std::string(kIssuer),
                   std::optional<std::string> secret = std::nullopt)
      : http(std::make_shared<ScriptedHttp>()),
        oidc(std::move(issuer), "cloud-client", std::move(secret), http) {
    http->on(kDiscoveryUrl, {json_answer(200, discovery(kIssuer))});
  }
  std::shared_ptr<ScriptedHttp> http;
  Oidc oidc;
};

std::string error_of(const api::Error& e) {
  return std::to_string(e.status()) + " " + e.message();
}

template <class T>
std::string error_of(const api::Result<T>& r) {
  if (r.ok()) return "ok";
  return error_of(r.error());
}

TEST(Oidc, DiscoveryChecksTheIssuer) {
  struct Case {
    std::string configured;
    HttpResult answer;
    std::string expected;
  };
  const std::string base(kIssuer);
  const std::vector<Case> cases = {
      {base, json_answer(200, discovery(base)), "ok"},
      {base + "/", json_answer(200, discovery(base)), "ok"},
      {base, json_answer(200, discovery(base + "//")), "ok"},
      {base, json_answer(200, discovery("https://other.example")),
       "502 sign-in provider: discovery names issuer https://other.example"},
      {base, json_answer(200, discovery(base, false)), "ok"},
      {base, HttpFailure{"Connection refused"}, "502 sign-in provider: Connection refused"},
      {base, json_answer(500, "oops"), "502 sign-in provider: 500 Internal Server Error"},
      {base, json_answer(404, R"({"error_description":"no such tenant"})"),
       "502 sign-in provider: no such tenant"},
  };
  for (const auto& c : cases) {
    auto http = std::make_shared<ScriptedHttp>();
    http->on(kDiscoveryUrl, {c.answer});
    Oidc oidc(c.configured, "id", std::nullopt, http);
    EXPECT_EQ(error_of(await(oidc.provider())), c.expected) << c.configured;
  }

  auto http = std::make_shared<ScriptedHttp>();
  http->on(kDiscoveryUrl, {json_answer(200, discovery(base, true, false))});
  Oidc oidc(base, "id", std::nullopt, http);
  std::string missing = error_of(await(oidc.provider()));
  EXPECT_TRUE(missing.starts_with("502 sign-in provider: missing field `userinfo_endpoint`"))
      << missing;
}

TEST(Oidc, DiscoveryIsCachedOnlyWhenItWorked) {
  Fixture f;
  f.http->on(kDiscoveryUrl, {HttpFailure{"timed out"}, json_answer(200, discovery(kIssuer))});
  EXPECT_FALSE(await(f.oidc.provider()).ok());
  auto first = await(f.oidc.provider());
  ASSERT_TRUE(first.ok());
  auto second = await(f.oidc.provider());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(first.value(), second.value());
  EXPECT_EQ(f.http->count(kDiscoveryUrl), 2u);
  EXPECT_EQ(first.value()->device_authorization_endpoint, std::string(kIssuer) + "/device");
}

TEST(Oidc, ProviderRefusalsBecomeMessages) {
  struct Case {
    uint16_t status;
    std::string body, expected;
  };
  const std::vector<Case> cases = {
      {400, R"({"message":"first","error_description":"second"})", "first"},
      {400, R"({"error_description":"second","error":"invalid_grant"})", "second"},
      {400, R"({"message":5,"error_description":"second"})", "400 Bad Request"},
      {401, R"({"error":"invalid_client"})", "401 Unauthorized"},
      {400, "<html>", "400 Bad Request"},
      {503, "", "503 Service Unavailable"},
  };
  for (const auto& c : cases) {
    auto result = oidc::succeeded(json_answer(c.status, c.body));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().status(), 502);
    EXPECT_EQ(result.error().message(), "sign-in provider: " + c.expected);
  }
  EXPECT_TRUE(oidc::succeeded(json_answer(204, "")).ok());
}

TEST(Oidc, PostSendsTheClientFirstAndItsSecretAsBasic) {
  Fixture with_secret(std::string(kIssuer), "p:ss word");
  with_secret.http->on(kTokenUrl, {json_answer(200, "{}")});
  auto answer = await(with_secret.oidc.post(kTokenUrl, {{"grant_type", "x y"}, {"code", "a&b"}}));
  ASSERT_TRUE(answer.ok());
  const auto& sent = with_secret.http->sent.back();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.body, "client_id=cloud-client&grant_type=x+y&code=a%26b");
  HeaderList expected = {{"Content-Type", "application/x-www-form-urlencoded"},
                         {"Authorization", form::basic_credentials("cloud-client", "p:ss word")}};
  EXPECT_EQ(sent.headers, expected);

  Fixture public_client;
  public_client.http->on(kTokenUrl, {json_answer(400, "{}")});
  auto refused = await(public_client.oidc.post(kTokenUrl, {}));
  ASSERT_TRUE(refused.ok());  // any status is the caller's business
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ(public_client.http->sent.back().headers.size(), 1u);
}

TEST(Oidc, UserAndGrant) {
  struct Case {
    std::string userinfo;
    std::string expected;  // account and email, or the error
  };
  const std::vector<Case> cases = {
      {R"({"sub":"u1","email":"a@b.c","email_verified":true})", "https://idp.example#u1 a@b.c"},
      {R"({"id":"u2","email":"a@b.c","email_verified":"true"})", "https://idp.example#u2 -"},
      {R"({"sub":"u3","email":"a@b.c"})", "https://idp.example#u3 -"},
      {R"({"sub":"u4","extra":{"nested":[1,2]}})", "https://idp.example#u4 -"},
      {R"({"sub":"u5","id":"u5"})", "502 sign-in provider: duplicate field `sub`"},
      {R"({"email":"a@b.c"})", "502 sign-in provider: missing field `sub`"},
      {R"({"sub":"u6","sub":"u7"})", "502 sign-in provider: duplicate field `sub`"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.http->on(kUserinfoUrl, {json_answer(200, c.userinfo)});
    auto provider = await(f.oidc.provider());
    ASSERT_TRUE(provider.ok());
    auto user = await(f.oidc.user(json_answer(200, R"({"access_token":"at-1"})"), **provider));
    std::string got;
    if (user.ok()) {
      Grant g = f.oidc.grant(*user, Kind::controller, "browser", {Scope::kView}, 60);
      got = g.account + " " + g.email.value_or("-");
      EXPECT_EQ(g.ttl, 60);
      EXPECT_EQ(f.http->sent.back().headers, (HeaderList{{"Authorization", "Bearer at-1"}}));
    } else {
      got = error_of(user.error());
      got = got.substr(0, got.find(" at line"));
    }
    EXPECT_EQ(got, c.expected) << c.userinfo;
  }

  Fixture f;
  auto provider = await(f.oidc.provider());
  auto refused =
      await(f.oidc.user(json_answer(400, R"({"error_description":"bad code"})"), **provider));
  EXPECT_EQ(error_of(refused), "502 sign-in provider: bad code");
  auto no_token = await(f.oidc.user(json_answer(200, R"({"token_type":"Bearer"})"), **provider));
  EXPECT_TRUE(error_of(no_token).starts_with("502 sign-in provider: missing field `access_token`"));
}

TEST(Oidc, LoginRedirectCarriesStateAndChallenge) {
  Fixture f;
  auto login = await(f.oidc.login(std::string(kCallback), 1000));
  ASSERT_TRUE(login.ok()) << error_of(login);
  const std::string& location = login->location;
  ASSERT_TRUE(location.starts_with(std::string(kIssuer) + "/authorize?"));
  form::Pairs query = form::parse(location.substr(location.find('?') + 1));
  std::size_t dot = login->state_cookie.find('.');
  ASSERT_NE(dot, std::string::npos);
  std::string state = login->state_cookie.substr(0, dot);
  std::string verifier = login->state_cookie.substr(dot + 1);
  EXPECT_EQ(state.size(), 32u);
  EXPECT_EQ(verifier.size(), 64u);
  form::Pairs expected = {
      {"client_id", "cloud-client"},
      {"redirect_uri", std::string(kCallback)},
      {"response_type", "code"},
      {"scope", "openid email"},
      {"state", state},
      {"code_challenge", code_challenge(verifier)},
      {"code_challenge_method", "S256"},
  };
  EXPECT_EQ(query, expected);
  EXPECT_NE(location.find("scope=openid+email"), std::string::npos);
}

TEST(Oidc, PkceChallengeIsS256) {
  // RFC 7636 appendix B.
  EXPECT_EQ(code_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

struct Callback {
  Fixture f;
  std::string cookie, state;

  explicit Callback(int64_t now = 1000) {
    auto login = await(f.oidc.login(std::string(kCallback), now));
    cookie = login->state_cookie;
    state = cookie.substr(0, cookie.find('.'));
    f.http->on(kTokenUrl, {json_answer(200, R"({"access_token":"at-9"})")});
    f.http->on(kUserinfoUrl, {json_answer(200, R"({"sub":"carol"})")});
  }
  std::string run(const std::string& query, const std::string& with_cookie, int64_t now = 1100) {
    auto user = await(f.oidc.callback(query, with_cookie, std::string(kCallback), now));
    return user.ok() ? "user " + user->sub : error_of(user);
  }
};

TEST(Oidc, CallbackChecksCodeAndState) {
  Callback c;
  const std::string expired = "400 sign-in expired; try again";
  struct Case {
    std::string query, cookie, expected;
  };
  const std::vector<Case> cases = {
      {"", c.cookie, "403 sign-in failed: denied"},
      {"error=access_denied&error_description=You+said+no%21", c.cookie,
       "403 sign-in failed: You said no!"},
      {"code=x&state=" + c.state, "", expired},
      {"code=x&state=" + c.state, c.state, expired},
      {"code=x&state=other", c.cookie, expired},
      {"code=x", c.cookie, expired},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(c.run(k.query, k.cookie), k.expected) << k.query << " / " << k.cookie;
  }
  // None of those used the sign-in up: the right callback still works, once.
  EXPECT_EQ(c.run("code=the-code&state=" + c.state, c.cookie), "user carol");
  const auto& exchange = c.f.http->sent[c.f.http->sent.size() - 2];
  form::Pairs form = form::parse(exchange.body);
  EXPECT_EQ(form::find(form, "grant_type"), "authorization_code");
  EXPECT_EQ(form::find(form, "code"), "the-code");
  EXPECT_EQ(form::find(form, "redirect_uri"), std::string(kCallback));
  EXPECT_EQ(form::find(form, "code_verifier"), c.cookie.substr(c.cookie.find('.') + 1));
  EXPECT_EQ(c.run("code=the-code&state=" + c.state, c.cookie), expired);
}

TEST(Oidc, CallbackIsBoundToTheVerifierAndItsLifetime) {
  Callback forged;
  Callback other;
  std::string verifier = forged.cookie.substr(forged.cookie.find('.') + 1);
  std::string later_time = verifier;
  later_time[15] = later_time[15] == '0' ? '1' : '0';
  std::string upper = verifier;
  for (char& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string what, verifier;
  };
  const std::vector<Case> cases = {
      {"any 64 digits", std::string(64, 'a')},
      {"another login's verifier", other.cookie.substr(other.cookie.find('.') + 1)},
      {"the time moved", later_time},
      {"upper case", upper},
      {"cut short", verifier.substr(0, 63)},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(forged.run("code=x&state=" + forged.state, forged.state + "." + c.verifier),
              "400 sign-in expired; try again")
        << c.what;
  }
  // No forged attempt used the state up: the person's own callback still works, once.
  EXPECT_EQ(forged.run("code=x&state=" + forged.state, forged.cookie), "user carol");
  EXPECT_EQ(forged.run("code=x&state=" + forged.state, forged.cookie),
            "400 sign-in expired; try again");

  Callback late(1000);
  EXPECT_EQ(late.run("code=x&state=" + late.state, late.cookie, 1000 + 600),
            "400 sign-in expired; try again");
  Callback early(1000);
  EXPECT_EQ(early.run("code=x&state=" + early.state, early.cookie, 999),
            "400 sign-in expired; try again");
  Callback in_time(1000);
  EXPECT_EQ(in_time.run("code=x&state=" + in_time.state, in_time.cookie, 1000 + 599), "user carol");
}

TEST(Oidc, NoNumberOfLoginsPushesOutASignInUnderWay) {
  Callback person(1000);
  // More than any table of sign-ins under way would hold.
  for (int i = 0; i < 5'000; ++i) {
    ASSERT_TRUE(await(person.f.oidc.login(std::string(kCallback), 1000)).ok());
  }
  EXPECT_EQ(person.run("code=x&state=" + person.state, person.cookie), "user carol");
}

TEST(Oidc, SpentStatesStayBounded) {
  constexpr std::size_t kCapacity = 100;
  SignInStates states(kCapacity);
  for (std::size_t i = 0; i < kCapacity + 10; ++i) {
    SignInSecrets s = states.issue(0);
    ASSERT_TRUE(states.take(s.state, s.verifier, 1));
  }
  EXPECT_EQ(states.spent(), kCapacity);
  // Once their lifetime is over they are forgotten.
  SignInSecrets late = states.issue(SignInStates::kLifetime);
  EXPECT_TRUE(states.take(late.state, late.verifier, SignInStates::kLifetime));
  EXPECT_EQ(states.spent(), 1u);
  EXPECT_FALSE(states.take(late.state, late.verifier, SignInStates::kLifetime));
}

TEST(Oidc, AuthKitForm) {
  auto http = std::make_shared<ScriptedHttp>();
  auto oidc = Oidc::authkit("client_01", http, "http://127.0.0.1:9/");
  EXPECT_EQ(oidc->issuer(), "workos:client_01");
  auto provider = await(oidc->provider());
  ASSERT_TRUE(provider.ok());
  EXPECT_EQ(provider.value()->token_endpoint, "http://127.0.0.1:9/user_management/authenticate");
  EXPECT_EQ(provider.value()->device_authorization_endpoint,
            "http://127.0.0.1:9/user_management/authorize/device");
  EXPECT_TRUE(http->sent.empty());

  auto login = await(oidc->login(std::string(kCallback), 0));
  ASSERT_TRUE(login.ok());
  EXPECT_TRUE(login->location.starts_with("http://127.0.0.1:9/user_management/authorize?"));
  EXPECT_TRUE(login->location.ends_with("&code_challenge_method=S256&provider=authkit"));

  auto user = await(oidc->user(
      json_answer(200, R"({"user":{"id":"user_7","email":"d@e.f","email_verified":true}})"),
      **provider));
  ASSERT_TRUE(user.ok()) << error_of(user);
  Grant g = oidc->grant(*user, Kind::desktop, "laptop", {}, std::nullopt);
  EXPECT_EQ(g.account, "workos:client_01#user_7");
  EXPECT_EQ(g.email, "d@e.f");
  EXPECT_TRUE(http->sent.empty());  // no userinfo call
}

TEST(Oidc, DeviceAuthorization) {
  Fixture f;
  const std::string answer =
      R"({"verification_uri":"https://idp.example/device","user_code":"ABCD","device_code":"dc",)"
      R"("interval":5,"expires_in":900,"x_vendor":{"b":1,"a":[true]}})";
  f.http->on(std::string(kIssuer) + "/device", {json_answer(200, answer)});
  auto started = await(f.oidc.device());
  ASSERT_TRUE(started.ok()) << error_of(started);
  EXPECT_EQ(started->to_string(),
            R"({"device_code":"dc","expires_in":900,"interval":5,"user_code":"ABCD",)"
            R"("verification_uri":"https://idp.example/device","x_vendor":{"a":[true],"b":1}})");
  EXPECT_EQ(f.http->sent.back().body, "client_id=cloud-client&scope=openid+email");

  auto http = std::make_shared<ScriptedHttp>();
  http->on(kDiscoveryUrl, {json_answer(200, discovery(kIssuer, false))});
  Oidc without(std::string(kIssuer), "id", std::nullopt, http);
  EXPECT_EQ(error_of(await(without.device())),
            "404 this cloud's sign-in has no device flow; pair with a code instead");

  f.http->on(std::string(kIssuer) + "/device", {json_answer(400, R"({"message":"nope"})")});
  EXPECT_EQ(error_of(await(f.oidc.device())), "502 sign-in provider: nope");
}

TEST(Oidc, DeviceTokenPolls) {
  struct Case {
    OutboundResponse answer;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {json_answer(400, R"({"error":"authorization_pending"})"), "pending"},
      {json_answer(400, R"({"error":"slow_down"})"), "slow down"},
      {json_answer(400, R"({"error":"expired_token"})"), "403 sign-in failed: denied"},
      {json_answer(400, R"({"error":"access_denied","error_description":"Not today"})"),
       "403 sign-in failed: Not today"},
      {json_answer(400, R"({"error":7})"), "403 sign-in failed: denied"},
      {json_answer(400, "{}"), "403 sign-in failed: denied"},
      {json_answer(200, R"({"access_token":"at-d"})"), "user dana"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.http->on(kTokenUrl, {c.answer});
    f.http->on(kUserinfoUrl, {json_answer(200, R"({"sub":"dana"})")});
    auto poll = await(f.oidc.device_token("dc-1"));
    std::string got;
    if (!poll.ok()) {
      got = error_of(poll);
    } else if (auto* pending = std::get_if<DevicePending>(&*poll)) {
      got = pending->slow_down ? "slow down" : "pending";
    } else {
      got = "user " + std::get<User>(*poll).sub;
    }
    EXPECT_EQ(got, c.expected) << c.answer.body;
    EXPECT_EQ(f.http->sent[1].body,
              "client_id=cloud-client&grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3A"
              "device_code&device_code=dc-1");
  }
  Fixture f;
  f.http->on(kTokenUrl, {json_answer(500, "<html>boom</html>")});
  std::string failed = error_of(await(f.oidc.device_token("dc")));
  EXPECT_TRUE(failed.starts_with("502 sign-in provider: expected value")) << failed;
}

}  // namespace
}  // namespace vornalith::cloud
