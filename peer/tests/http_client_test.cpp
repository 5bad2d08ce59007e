#include "peer/http_client.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "peer/tests/signaling_support.hpp"

namespace vornalith::peer {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::PythonServer;
using testing::run;

// cloud::me's outcome as a value the runtime can hand back: the Me, or the error.
struct MeOutcome {
  std::optional<Me> me;
  std::optional<Error> error;
};

MeOutcome ask_me(const std::string& base, std::optional<std::string> token,
                 const cloud::HttpClient& client = cloud::http()) {
  return run([&]() -> asio::awaitable<MeOutcome> {
    auto result = co_await cloud::me(base, token, client);
    if (result.ok()) co_return MeOutcome{result.value(), std::nullopt};
    co_return MeOutcome{std::nullopt, result.error()};
  }());
}

// The answer to GET `url`, or the request's error.
std::optional<cloud::Answer> get(const std::string& url, std::optional<Error>* error = nullptr) {
  return run([&]() -> asio::awaitable<std::optional<cloud::Answer>> {
    cloud::Request request;
    request.url = url;
    auto answer = co_await cloud::http().send(std::move(request));
    if (answer.ok()) co_return std::move(answer).value();
    if (error) *error = answer.error();
    co_return std::nullopt;
  }());
}

TEST(HttpUrl, JoinsWithOneSlash) {
  EXPECT_EQ(cloud::url("https://cloud.example///", "/api/me"), "https://cloud.example/api/me");
  EXPECT_EQ(cloud::url("https://cloud.example", "/api/me"), "https://cloud.example/api/me");
}

TEST(HttpMe, ReadsTheAnswersItExpects) {
  PythonServer server("http_server.py");
  std::string root = server.http_url();
  struct Case {
    std::string base;
    std::optional<std::string> token;
    Me expected;
  } cases[] = {
      {root + "/me///", "t", Me{"desktop", "office", true, true}},
      // Without a token no Authorization header goes out; absent keys read as none and false.
      {root + "/echo", std::nullopt, Me{}},
      {root + "/echo", "vlt_x", Me{std::nullopt, "Bearer vlt_x", false, false}},
      // 401 is the cloud's answer to a refused token, read like any other; "error" is ignored.
      {root + "/status/401/unauthorized", "t", Me{std::nullopt, std::nullopt, true, false}},
  };
  for (const auto& c : cases) {
    auto outcome = ask_me(c.base, c.token);
    if (!outcome.me) {
      ADD_FAILURE() << c.base << ": " << outcome.error->joined();
      continue;
    }
    EXPECT_EQ(*outcome.me, c.expected) << c.base;
  }
}

TEST(HttpMe, ErrorsNameTheBaseUrlAsGiven) {
  PythonServer server("http_server.py");
  std::string root = server.http_url();
  struct Case {
    std::string base;
    std::string message;
  } cases[] = {
      {root + "/status/403", root + "/status/403 answered 403 Forbidden"},
      {root + "/status/599", root + "/status/599 answered 599 <unknown status code>"},
      {root + "/status/200/text//", "read " + root + "/status/200/text///api/me"},
  };
  for (const auto& c : cases) {
    auto outcome = ask_me(c.base, "t");
    ASSERT_TRUE(outcome.error) << c.base;
    EXPECT_EQ(outcome.error->message(), c.message);
  }
  // Nothing listens on a port that the server had and gave back.
  int closed_port = 0;
  {
    PythonServer gone("http_server.py");
    closed_port = gone.port();
  }
  std::string base = "http://127.0.0.1:" + std::to_string(closed_port);
  auto outcome = ask_me(base, std::nullopt);
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->message(), "reach " + base);
  EXPECT_EQ(outcome.error->causes().size(), 1u);
}

TEST(HttpMe, TimeLimitCoversTheBody) {
  PythonServer server("http_server.py");
  cloud::HttpOptions options;
  // Long enough for the head to arrive on a loaded machine, well short of the body's 3 s.
  options.request_time_limit = 1500ms;
  cloud::HttpClient client(options);
  auto outcome = ask_me(server.http_url() + "/slow", std::nullopt, client);
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->message(), "read " + server.http_url() + "/slow/api/me");
}

TEST(HttpCheck, TurnsAnswersIntoJsonOrErrors) {
  PythonServer server("http_server.py");
  std::string root = server.http_url();
  struct Case {
    std::string path;
    std::optional<std::string> error;  // none: success
  } cases[] = {
      {"/status/400/json-error", "wrong or expired code"},
      {"/status/500/number-error", R"({"error":5})"},
      {"/status/502/empty", "502"},
      {"/status/200/text", std::nullopt},
  };
  for (const auto& c : cases) {
    auto answer = get(root + c.path);
    ASSERT_TRUE(answer) << c.path;
    auto checked = cloud::check(std::move(*answer));
    if (c.error) {
      ASSERT_FALSE(checked.ok()) << c.path;
      EXPECT_EQ(checked.error().message(), *c.error);
      EXPECT_TRUE(checked.error().causes().empty());
    } else {
      ASSERT_TRUE(checked.ok()) << c.path;
      EXPECT_TRUE(checked.value().is_null());
      auto minted = json::from_value<Minted>(checked.value());
      ASSERT_FALSE(minted.ok());
      EXPECT_NE(minted.error().message().find("struct Minted"), std::string::npos)
          << minted.error().message();
    }
  }
}

TEST(HttpRecords, ReadingRules) {
  auto device = json::from_text<DeviceAuthorization>(
      R"({"device_code":"d","user_code":"u","verification_uri":"v",)"
      R"("verification_uri_complete":null,"expires_in":600,"extra":1})");
  ASSERT_TRUE(device.ok()) << device.error().text();
  EXPECT_FALSE(device.value().verification_uri_complete);
  EXPECT_FALSE(device.value().interval);
  EXPECT_EQ(device.value().expires_in, 600u);
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"device_code":"d","user_code":"u","verification_uri":"v"})",
       "missing field `expires_in`"},
      {R"({"kind":"desktop","kind":"controller"})", "duplicate field `kind`"},
      {R"({"oidc":"yes"})", "invalid type"},
      {R"({} x)", "trailing characters"},
  };
  for (const auto& c : cases) {
    std::string text = c.json;
    std::string message = text.starts_with(R"({"device)")
                              ? json::from_text<DeviceAuthorization>(text).error().message()
                              : json::from_text<Me>(text).error().message();
    EXPECT_TRUE(message.starts_with(c.error)) << c.json << ": " << message;
  }
}

TEST(HttpRedirect, CredentialsStayWithTheirOrigin) {
  PythonServer first("http_server.py");
  PythonServer other("http_server.py");
  // The same host on another port is another origin.
  std::string base = first.http_url() + "/redirect?to=" + other.http_url() + "/echo";
  std::string expected_base = base;
  auto outcome = run([&]() -> asio::awaitable<std::optional<std::string>> {
    cloud::Request request;
    request.url = first.http_url() + "/redirect?to=" + other.http_url() + "/echo";
    request.headers.emplace_back("Authorization", "Bearer vlt_secret");
    auto answer = co_await cloud::http().send(std::move(request));
    if (!answer.ok()) co_return std::nullopt;
    co_return answer.value().body().ok() ? answer.value().body().value() : "";
  }());
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, "{}");
}

// A server may send any amount: what we hold is capped per request, and what becomes an error
// text is cut.
TEST(HttpLimits, BodiesAreCappedAndErrorTextsCut) {
  PythonServer server("http_server.py");
  auto send = [&](const std::string& path, std::size_t limit) {
    return run([&]() -> asio::awaitable<std::optional<cloud::Answer>> {
      cloud::Request request;
      request.url = server.http_url() + path;
      request.body_limit = limit;
      auto answer = co_await cloud::http().send(std::move(request));
      if (!answer.ok()) co_return std::nullopt;
      co_return std::move(answer).value();
    }());
  };
  auto over = send("/big/500/3000000", 1 << 20);
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status(), 500u);
  ASSERT_FALSE(over->body().ok());
  EXPECT_EQ(over->body().error().message(), "the answer's body exceeds 1048576 bytes");

  auto exact = send("/big/200/4096", 4096);
  ASSERT_TRUE(exact && exact->body().ok());
  EXPECT_EQ(exact->body().value().size(), 4096u);

  auto long_error = send("/big/400/100000", cloud::kDefaultBodyLimit);
  ASSERT_TRUE(long_error);
  auto checked = cloud::check(std::move(*long_error));
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error().message(), std::string(cloud::kErrorTextLimit, 'x') + "…");
}

TEST(HttpTls, TrustsWhatTheConfigurationTrusts) {
  auto [dir, cert, key] = testing::loopback_certificate("http_tls");
  ASSERT_FALSE(cert.empty()) << "openssl could not make a certificate";
  PythonServer server("http_server.py", {cert, key});
  std::string base = "https://127.0.0.1:" + std::to_string(server.port()) + "/me";
  // The system trust store does not know the test certificate.
  EXPECT_EQ(ask_me(base, std::nullopt).error->message(), "reach " + base);
  cloud::HttpOptions options;
  auto trust = tls_config_trusting(cert);
  ASSERT_TRUE(trust.ok());
  options.tls = trust.value();
  cloud::HttpClient client(options);
  auto outcome = ask_me(base, std::nullopt, client);
  ASSERT_TRUE(outcome.me) << outcome.error->joined();
  EXPECT_EQ(outcome.me->name, "office");

  // Redirects are followed over TLS, but never from TLS to plain http, where anyone on the path
  // could read the request and forge the answer.
  PythonServer plain("http_server.py");
  auto follow = [&](const std::string& to) {
    return run([&]() -> asio::awaitable<std::optional<std::string>> {
      cloud::Request request;
      request.url = "https://127.0.0.1:" + std::to_string(server.port()) + "/redirect?to=" + to;
      auto answer = co_await client.send(std::move(request));
      if (!answer.ok()) co_return std::nullopt;
      co_return answer.value().body().ok() ? answer.value().body().value() : "";
    }());
  };
  auto same = follow("https://127.0.0.1:" + std::to_string(server.port()) + "/me");
  ASSERT_TRUE(same);
  EXPECT_NE(same->find("office"), std::string::npos);
  EXPECT_FALSE(follow(plain.http_url() + "/me")) << "followed a redirect from https to http";
  std::filesystem::remove_all(dir);
}

// Requests one after another, from callers with runtimes of their own, go over one connection.
TEST(HttpClient, ReusesItsConnectionAcrossCallers) {
  PythonServer server("http_server.py");
  auto first = get(server.http_url() + "/port");
  auto second = get(server.http_url() + "/port");
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(first->body().ok() && second->body().ok());
  EXPECT_EQ(first->body().value(), second->body().value());
}

// Every request comes from a runtime that ends as soon as its answer is in, as a short-lived
// caller's does, from several callers at once. Once the answer is in, nothing of the request may
// still touch the caller's runtime: a pool thread that did so after the runtime had gone stopped or
// corrupted whatever was built in its place next (hangs, crashes, a smashed stack), once in some
// hundreds of requests.
TEST(HttpClient, CallersMayEndTheirRuntimeWithTheAnswer) {
  PythonServer server("http_server.py");
  const std::string url = server.http_url() + "/echo";
  constexpr int kCallers = 4;
  constexpr int kRequestsEach = 150;
  std::atomic<int> answered{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&] {
      for (int i = 0; i < kRequestsEach; ++i) {
        if (get(url)) ++answered;
      }
    });
  }
  for (auto& caller : callers)
    caller.join();
  EXPECT_EQ(answered.load(), kCallers * kRequestsEach);
}

}  // namespace
}  // namespace vornalith::peer
