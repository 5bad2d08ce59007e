#include "cloud/http_adapter.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "cloud/tests/issuer_support.hpp"
#include "rt/runtime.hpp"

namespace vornalith::cloud {
namespace {

using testing::IssuerDouble;
using testing::run;

HttpResult send(HttpAdapter& adapter, OutboundRequest request) {
  return run(adapter.send(std::move(request)));
}

const OutboundResponse& answer_of(const HttpResult& result) {
  if (auto* failure = std::get_if<HttpFailure>(&result)) {
    ADD_FAILURE() << "no answer: " << failure->message;
    static const OutboundResponse none;
    return none;
  }
  return std::get<OutboundResponse>(result);
}

std::string failure_of(const HttpResult& result) {
  if (auto* failure = std::get_if<HttpFailure>(&result)) return failure->message;
  ADD_FAILURE() << "expected a failure, got status " << std::get<OutboundResponse>(result).status;
  return {};
}

TEST(HttpAdapter, AnswersOfAnyStatusAreResponses) {
  IssuerDouble issuer;
  HttpAdapter adapter;
  struct Case {
    std::string method, path, body;
    uint16_t status;
    bool empty_body;
  };
  const std::vector<Case> cases = {
      {"GET", "/.well-known/openid-configuration", "", 200, false},
      {"GET", "/nowhere", "", 404, false},
      {"POST", "/token", "client_id=other&grant_type=x", 401, false},
      {"GET", "/_twice", "", 200, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto result = send(adapter, {c.method, issuer.url() + c.path, {}, c.body});
    const auto& response = answer_of(result);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body.empty(), c.empty_body);
  }
  auto twice = send(adapter, {"GET", issuer.url() + "/_twice", {}, ""});
  std::vector<std::string> values;
  for (const auto& [name, value] : answer_of(twice).headers) {
    if (name == "X-Twice") values.push_back(value);
  }
  EXPECT_EQ(values, (std::vector<std::string>{"one", "two"}));
}

TEST(HttpAdapter, RefusesBeforeSending) {
  IssuerDouble issuer;
  HttpAdapter adapter;
  const std::vector<OutboundRequest> refused = {
      {"GET", "/.well-known/openid-configuration", {}, ""},
      {"GET", issuer.url() + "/", {{"X-Bad", "a\r\nInjected: yes"}}, ""},
      {"GET", issuer.url() + "/", {{"Bad Name", "x"}}, ""},
      {"GET", "ftp://127.0.0.1/", {}, ""},
  };
  for (const auto& request : refused) {
    SCOPED_TRACE(request.url);
    EXPECT_FALSE(failure_of(send(adapter, request)).empty());
  }
  EXPECT_TRUE(issuer.log().empty());
}

// A redirect to another origin (another port) must not carry the client secret or a bearer token;
// one to the same origin keeps them.
TEST(HttpAdapter, CredentialsStayWithTheirOrigin) {
  IssuerDouble first, second;
  HttpAdapter adapter;
  HeaderList credentials = {
      {"Authorization", "Basic c2VjcmV0"}, {"Cookie", "a=b"}, {"X-Other", "kept"}};
  auto across = send(
      adapter, {"GET", first.url() + "/_redirect?to=" + second.url() + "/target", credentials, ""});
  EXPECT_EQ(answer_of(across).status, 404);
  auto reached = second.requests_to("/target");
  ASSERT_EQ(reached.size(), 1u);
  const json::Value* headers = reached[0].find("headers");
  EXPECT_EQ(headers->find("authorization"), nullptr);
  EXPECT_EQ(headers->find("cookie"), nullptr);
  EXPECT_EQ(headers->find("x-other")->string(), "kept");

  auto within = send(
      adapter, {"GET", first.url() + "/_redirect?to=" + first.url() + "/here", credentials, ""});
  EXPECT_EQ(answer_of(within).status, 404);
  auto here = first.requests_to("/here");
  ASSERT_EQ(here.size(), 1u);
  EXPECT_EQ(here[0].find("headers")->find("authorization")->string(), "Basic c2VjcmV0");
}

TEST(HttpAdapter, TrustsTheSystemStoreOnly) {
  auto certificate = testing::loopback_certificate("adapter_tls");
  ASSERT_FALSE(certificate.cert.empty());
  IssuerDouble issuer(&certificate);
  HttpAdapter adapter;
  OutboundRequest discovery{"GET", issuer.url() + "/.well-known/openid-configuration", {}, ""};

  const char* saved = std::getenv("SSL_CERT_FILE");
  std::string previous = saved ? saved : "";
  unsetenv("SSL_CERT_FILE");
  EXPECT_FALSE(failure_of(send(adapter, discovery)).empty());
  setenv("SSL_CERT_FILE", certificate.cert.c_str(), 1);
  auto trusted = send(adapter, discovery);
  if (saved) {
    setenv("SSL_CERT_FILE", previous.c_str(), 1);
  } else {
    unsetenv("SSL_CERT_FILE");
  }
  EXPECT_EQ(answer_of(trusted).status, 200);
  std::filesystem::remove_all(certificate.dir);
}

// A provider that never answers, or sends far more than any provider document, costs at most the
// time limit and leaves every worker free: a full set of stalled requests and then one more all
// come back.
TEST(HttpAdapter, StallAndFloodFailWithinTheLimit) {
  IssuerDouble stalling, flooding;
  stalling.script(R"({"discovery":"stall"})");
  flooding.script(R"({"discovery":"flood"})");
  HttpAdapter::Options options;
  options.time_limit = std::chrono::seconds(2);
  HttpAdapter adapter(options);

  auto flood = send(adapter, {"GET", flooding.url() + "/.well-known/openid-configuration", {}, ""});
  EXPECT_NE(failure_of(flood).find("larger than 1 MiB"), std::string::npos);

  auto started = std::chrono::steady_clock::now();
  std::vector<HttpResult> results;
  {
    rt::Runtime runtime(2);
    std::vector<std::future<HttpResult>> pending;
    for (std::size_t i = 0; i < HttpAdapter::kWorkers + 1; ++i) {
      pending.push_back(boost::asio::co_spawn(
          runtime.executor(),
          adapter.send({"GET", stalling.url() + "/.well-known/openid-configuration", {}, ""}),
          boost::asio::use_future));
    }
    for (auto& f : pending)
      results.push_back(f.get());
  }
  auto took = std::chrono::steady_clock::now() - started;
  for (const auto& result : results) {
    EXPECT_NE(failure_of(result).find("timed out"), std::string::npos);
  }
  // Two rounds of the limit at most (kWorkers + 1 requests on kWorkers threads), plus slack.
  EXPECT_LT(took, std::chrono::seconds(15));
}

}  // namespace
}  // namespace vornalith::cloud
