// Sign-in end to end: the cloud core behind an HTTP listener, the libcurl adapter, and real
// issuers on loopback (the Python issuer double, and the oidc-provider package under Node), driven
// the way browsers and `kest login` drive them.
#include <stdio.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cloud-core/form_url.hpp"
#include "cloud-core/oidc.hpp"
#include "cloud/http_adapter.hpp"
#include "cloud/tests/issuer_support.hpp"
#include "cloud/tests/sign_in_front.hpp"

namespace vornalith::cloud {
namespace {

using testing::IssuerDouble;
using testing::SignInFront;

std::string shell_quote(const std::string& arg) {
  std::string out = "'";
  for (char c : arg) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

// Runs a program and returns its standard output (standard error is inherited).
std::string output_of(const std::vector<std::string>& argv) {
  std::string command;
  for (const auto& arg : argv)
    command += shell_quote(arg) + " ";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return {};
  std::string out;
  char chunk[4096];
  while (std::size_t n = fread(chunk, 1, sizeof chunk, pipe))
    out.append(chunk, n);
  pclose(pipe);
  return out;
}

// One request with curl: "{status} {redirect}" or, with `body`, "{status} {body}".
std::string curl(std::vector<std::string> args, bool body = false) {
  std::vector<std::string> argv = {"curl", "-sS", "--max-time", "20"};
  if (!body) argv.insert(argv.end(), {"-o", "/dev/null"});
  argv.insert(argv.end(), {"-w", body ? "\n%{http_code}" : "%{http_code} %{redirect_url}"});
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out = output_of(argv);
  if (!body) return out;
  std::size_t nl = out.rfind('\n');
  if (nl == std::string::npos) return out;
  return out.substr(nl + 1) + " " + out.substr(0, nl);
}

// The value of a cookie in a curl cookie jar.
std::string jar_cookie(const std::string& jar, const std::string& name) {
  std::ifstream in(jar);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    std::stringstream split(line);
    std::string field;
    while (std::getline(split, field, '\t'))
      fields.push_back(field);
    if (fields.size() == 7 && fields[5] == name) return fields[6];
  }
  return {};
}

json::Value json_of(const std::string& text) {
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return parsed.ok() ? parsed.value() : json::Value();
}

OutboundResponse call(HttpAdapter& http, OutboundRequest request) {
  auto result = testing::run(http.send(std::move(request)));
  if (auto* failure = std::get_if<HttpFailure>(&result)) {
    ADD_FAILURE() << failure->message;
    return {};
  }
  return std::get<OutboundResponse>(std::move(result));
}

OutboundResponse post_json(HttpAdapter& http, const std::string& url, const std::string& body) {
  return call(http, {"POST", url, {{"Content-Type", "application/json"}}, body});
}

// SSL_CERT_FILE for the life of a test.
class TrustedCertificate {
 public:
  explicit TrustedCertificate(const std::string& file) {
    if (const char* old = std::getenv("SSL_CERT_FILE")) saved_ = old;
    setenv("SSL_CERT_FILE", file.c_str(), 1);
  }
  ~TrustedCertificate() {
    if (saved_) {
      setenv("SSL_CERT_FILE", saved_->c_str(), 1);
    } else {
      unsetenv("SSL_CERT_FILE");
    }
  }

 private:
  std::optional<std::string> saved_;
};

void expect_browser_token(SignInFront& front, const std::string& jar) {
  std::string me = curl({"-b", jar, front.url() + "/api/me"}, true);
  ASSERT_TRUE(me.starts_with("200 ")) << me;
  json::Value who = json_of(me.substr(4));
  EXPECT_EQ(who.find("kind")->string(), "controller");
  EXPECT_EQ(who.find("name")->string(), "browser");
  EXPECT_EQ(who.find("scopes")->to_string(), R"(["view","control","shell","admin"])");
  EXPECT_TRUE(who.find("user_account")->boolean());
}

class BrowserSignIn : public ::testing::TestWithParam<bool> {};

TEST_P(BrowserSignIn, CookiesCarryTheSignInThroughTheIssuer) {
  bool tls = GetParam();
  auto certificate = testing::loopback_certificate("browser_sign_in");
  ASSERT_FALSE(certificate.cert.empty());
  TrustedCertificate trust(certificate.cert);
  IssuerDouble issuer(tls ? &certificate : nullptr);
  SignInFront front;
  const std::string secret = "s3cr:t w0rd";
  issuer.script(R"({"client_id":"vornalith","client_secret":")" + secret + R"(","redirect_uri":")" +
                front.url() + "/callback\"}");
  front.start(std::make_shared<Oidc>(issuer.url() + "/", "vornalith", secret,
                                     std::make_shared<HttpAdapter>()));
  std::string jar = front.dir() + "/jar";

  std::string login = curl({"-c", jar, "-b", jar, front.url() + "/login"});
  ASSERT_TRUE(login.starts_with("303 " + issuer.url() + "/authorize?")) << login;
  std::string state_cookie = jar_cookie(jar, "vl_state");
  ASSERT_FALSE(state_cookie.empty());

  std::string authorize =
      curl({"--cacert", certificate.cert, login.substr(4)});  // the issuer approves at once
  ASSERT_TRUE(authorize.starts_with("302 " + front.url() + "/callback?code=")) << authorize;
  std::string callback = authorize.substr(4);

  std::string head = front.dir() + "/head";
  std::string signed_in = curl({"-c", jar, "-b", jar, "-D", head, callback});
  EXPECT_EQ(signed_in, "303 " + front.url() + "/");
  std::string token = jar_cookie(jar, "vl_token");
  EXPECT_EQ(token.size(), 64u);
  std::ifstream head_file(head);
  std::string headers((std::istreambuf_iterator<char>(head_file)), {});
  EXPECT_NE(headers.find("Set-Cookie: vl_state=; Path=/; HttpOnly; SameSite=Lax; Max-Age=0\r\n"
                         "Set-Cookie: vl_token=" +
                         token + "; Path=/; HttpOnly; SameSite=Strict; Max-Age=7776000\r\n"),
            std::string::npos)
      << headers;
  expect_browser_token(front, jar);

  // The same callback again, with the state cookie it came with, finds nothing to finish.
  std::string replay = curl({"-H", "Cookie: vl_state=" + state_cookie, callback}, true);
  EXPECT_EQ(replay, "400 sign-in expired; try again");
  EXPECT_EQ(front.tokens(), 1);
  EXPECT_EQ(issuer.requests_to("/.well-known/openid-configuration").size(), 1u);
  std::filesystem::remove_all(certificate.dir);
}

INSTANTIATE_TEST_SUITE_P(HttpAndHttps, BrowserSignIn, ::testing::Bool());

TEST(DeviceSignIn, PollsThroughPendingAndSlowDownToAToken) {
  IssuerDouble issuer;
  SignInFront front;
  issuer.script(R"({"device_script":["authorization_pending","slow_down"],)"
                R"("device_extra":{"x_note":{"kept":true}}})");
  front.start(std::make_shared<Oidc>(issuer.url(), "vornalith", std::nullopt,
                                     std::make_shared<HttpAdapter>()));
  HttpAdapter http;

  auto started = call(http, {"POST", front.url() + "/api/device", {}, ""});
  ASSERT_EQ(started.status, 200) << started.body;
  json::Value device = json_of(started.body);
  EXPECT_EQ(device.find("x_note")->to_string(), R"({"kept":true})");
  const std::string poll = R"({"device_code":")" + device.find("device_code")->string() +
                           R"(","kind":"desktop","name":"  my laptop "})";
  const std::string token_url = front.url() + "/api/device/token";

  for (const char* expected :
       {R"({"pending":true})", R"({"pending":true,"slow_down":true})", R"({"pending":true})"}) {
    auto answer = post_json(http, token_url, poll);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, expected);
  }
  auto approved = call(http, {"POST",
                              issuer.url() + "/device",
                              {{"Content-Type", "application/x-www-form-urlencoded"}},
                              "user_code=" + device.find("user_code")->string()});
  ASSERT_EQ(approved.status, 200);

  auto minted = post_json(http, token_url, poll);
  ASSERT_EQ(minted.status, 200) << minted.body;
  json::Value token = json_of(minted.body);
  EXPECT_EQ(token.find("kind")->string(), "desktop");
  EXPECT_EQ(token.find("name")->string(), "  my laptop ");

  auto me = call(http, {"GET",
                        front.url() + "/api/me",
                        {{"Authorization", "Bearer " + token.find("token")->string()}},
                        ""});
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(json_of(me.body).find("kind")->string(), "desktop");
  EXPECT_EQ(front.tokens(), 1);
}

TEST(DeviceSignIn, RefusalsMintNothing) {
  IssuerDouble issuer;
  SignInFront front;
  front.start(std::make_shared<Oidc>(issuer.url(), "vornalith", std::nullopt,
                                     std::make_shared<HttpAdapter>()));
  HttpAdapter http;
  auto started = call(http, {"POST", front.url() + "/api/device", {}, ""});
  ASSERT_EQ(started.status, 200);
  std::string code = json_of(started.body).find("device_code")->string();
  const std::string token_url = front.url() + "/api/device/token";
  const std::string poll =
      R"({"device_code":")" + code + R"(","kind":"controller","name":"agent"})";

  struct Case {
    std::string step, body;
    uint16_t status;
    std::string expected;  // the answer's beginning
  };
  const std::vector<Case> cases = {
      {R"("access_denied")", poll, 403, "sign-in failed: denied"},
      {R"({"error":"expired_token","error_description":"The code expired"})", poll, 403,
       "sign-in failed: The code expired"},
      {R"("500")", poll, 502, "sign-in provider: "},
      {R"("approved")", R"({"device_code":"x","kind":"robot","name":"a"})", 400,
       "bad request: unknown variant `robot`"},
      {R"("approved")", R"({"device_code":"x","kind":"desktop","name":"   "})", 400,
       "a name is one to 128 characters"},
  };
  for (const auto& c : cases) {
    issuer.script(R"({"device_script":[)" + c.step + "]}");
    auto answer = post_json(http, token_url, c.body);
    EXPECT_EQ(answer.status, c.status) << c.step;
    EXPECT_TRUE(answer.body.starts_with(c.expected)) << answer.body;
  }
  auto as_text = call(http, {"POST", token_url, {{"Content-Type", "text/plain"}}, poll});
  EXPECT_EQ(as_text.status, 415);
  EXPECT_EQ(as_text.body, "expected a JSON body");
  EXPECT_EQ(front.tokens(), 0);

  IssuerDouble without_device;
  without_device.script(R"({"discovery":"no_device"})");
  SignInFront second;
  second.start(std::make_shared<Oidc>(without_device.url(), "vornalith", std::nullopt,
                                      std::make_shared<HttpAdapter>()));
  auto refused = call(http, {"POST", second.url() + "/api/device", {}, ""});
  EXPECT_EQ(refused.status, 404);
  EXPECT_EQ(refused.body, "this cloud's sign-in has no device flow; pair with a code instead");
}

TEST(SignInRoutes, WithoutAProviderEveryRouteIs404) {
  SignInFront front;
  front.start(nullptr);
  HttpAdapter http;
  const std::vector<OutboundRequest> requests = {
      {"GET", front.url() + "/login", {}, ""},
      {"GET", front.url() + "/callback?code=x&state=y", {}, ""},
      {"POST", front.url() + "/api/device", {}, ""},
      {"POST", front.url() + "/api/device/token", {{"Content-Type", "application/json"}}, "{}"},
  };
  for (const auto& request : requests) {
    auto answer = call(http, request);
    EXPECT_EQ(answer.status, 404) << request.url;
    EXPECT_EQ(answer.body, "sign-in is not configured");
  }
}

// A provider that stalls or floods costs the caller one time limit at most and ends in 502; the
// core stays free to answer, and nothing is stored.
TEST(SignInRoutes, StallingOrFloodingProviderAnswers502) {
  IssuerDouble stalling, flooding;
  stalling.script(R"({"discovery":"stall"})");
  flooding.script(R"({"discovery":"flood"})");
  HttpAdapter::Options limits;
  limits.time_limit = std::chrono::seconds(2);
  SignInFront stalled, flooded;
  stalled.start(std::make_shared<Oidc>(stalling.url(), "vornalith", std::nullopt,
                                       std::make_shared<HttpAdapter>(limits)));
  flooded.start(std::make_shared<Oidc>(flooding.url(), "vornalith", std::nullopt,
                                       std::make_shared<HttpAdapter>(limits)));

  std::string stall = curl({stalled.url() + "/login"}, true);
  EXPECT_TRUE(stall.starts_with("502 sign-in provider: ")) << stall;
  EXPECT_NE(stall.find("timed out"), std::string::npos) << stall;
  std::string flood = curl({flooded.url() + "/login"}, true);
  EXPECT_TRUE(flood.starts_with("502 sign-in provider: ")) << flood;
  EXPECT_NE(flood.find("larger than 1 MiB"), std::string::npos) << flood;
  std::string device = curl({"-X", "POST", flooded.url() + "/api/device"}, true);
  EXPECT_TRUE(device.starts_with("502 sign-in provider: ")) << device;

  EXPECT_TRUE(curl({stalled.url() + "/api/me"}, true).starts_with("401 "));
  EXPECT_EQ(stalled.tokens(), 0);
  EXPECT_EQ(flooded.tokens(), 0);
}

// The browser flow against a second issuer that shares no code with the double: the oidc-provider
// package, installed with npm at the version its package-lock.json pins.
TEST(BrowserSignInElsewhere, OidcProviderPackage) {
  std::filesystem::path source = std::filesystem::path(testing::cloud_test_script("oidc_provider"));
  std::string dir = ::testing::TempDir() + "oidc_provider_" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  for (const char* file : {"package.json", "package-lock.json", "issuer.mjs"}) {
    std::filesystem::copy_file(source / file, std::filesystem::path(dir) / file,
                               std::filesystem::copy_options::overwrite_existing);
  }
  std::string install =
      "cd " + shell_quote(dir) + " && npm ci --no-audit --no-fund --loglevel=error >/dev/null";
  ASSERT_EQ(std::system(install.c_str()), 0) << "npm ci in " << dir;

  SignInFront front;
  const std::string secret = "a secret: with spaces";
  testing::Child node({"/usr/bin/env", "node", dir + "/issuer.mjs", "vornalith-web", secret,
                       front.url() + "/callback", "erin"});
  auto port = node.line();
  ASSERT_TRUE(port.has_value()) << "oidc-provider did not start";
  std::string issuer = "http://127.0.0.1:" + *port;
  front.start(
      std::make_shared<Oidc>(issuer, "vornalith-web", secret, std::make_shared<HttpAdapter>()));

  std::string jar = front.dir() + "/jar";
  std::string flow = output_of({"curl", "-sS", "--max-time", "30", "-L", "-c", jar, "-b", jar, "-o",
                                "/dev/null", "-w", "%{url_effective}", front.url() + "/login"});
  EXPECT_EQ(flow, front.url() + "/");
  expect_browser_token(front, jar);
  EXPECT_EQ(front.tokens(), 1);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vornalith::cloud
