#include "cloud-core/api.hpp"

#include <gtest/gtest.h>

#include "cloud-core/api_records.hpp"

namespace vornalith::cloud {
namespace {

Request json_request(std::string content_type, std::string body) {
  Request r{"POST", "/api/lease", {}, std::move(body)};
  if (!content_type.empty()) r.headers.add("Content-Type", std::move(content_type));
  return r;
}

TEST(ApiError, ConvertsToPlainTextWithTheMessageAsBody) {
  Response r = api::Error(404, "not found").response();
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.headers, (Headers{{"Content-Type", "text/plain; charset=utf-8"}}));
  EXPECT_EQ(r.body, "not found");
}

TEST(ApiResponses, StatusRedirectAndJson) {
  Response empty = api::status(204);
  EXPECT_EQ(empty.status, 204);
  EXPECT_TRUE(empty.headers.empty());
  EXPECT_TRUE(empty.body.empty());

  Response to = api::redirect("/");
  EXPECT_EQ(to.status, 303);
  EXPECT_EQ(to.headers, (Headers{{"Location", "/"}}));
  EXPECT_TRUE(to.body.empty());

  Response lease = api::json(200, Lease{60, {Scope::kView, Scope::kShell}});
  EXPECT_EQ(lease.headers, (Headers{{"Content-Type", "application/json"}}));
  EXPECT_EQ(lease.body, R"({"seconds":60,"scopes":["view","shell"]})");
}

TEST(ApiResponses, AHeadThatCannotBeBuiltAnswers500NotAnEmptySuccess) {
  Response r = api::redirect("/next\r\nSet-Cookie: x=1");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(*r.headers.find("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(r.body.empty());
  EXPECT_EQ(r.headers.find("Location"), nullptr);
}

TEST(ApiInternal, LimitIs429AloneAnythingElse500WithCauses) {
  api::Error limit = api::internal(StoreError::limit(kTooManyTokens));
  EXPECT_EQ(limit, api::Error(429, std::string(kTooManyTokens)));
  api::Error other = api::internal(StoreError(Error("disk I/O error", {"short write", "EIO"})));
  EXPECT_EQ(other, api::Error(500, "disk I/O error: short write: EIO"));
}

TEST(ApiName, CountsCharactersOfTheUntrimmedName) {
  const std::string letter = "\xc3\xa9";  // two bytes, one character
  std::string n128;
  for (int i = 0; i < 128; ++i)
    n128 += letter;
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"laptop", true},
      {"  laptop  ", true},
      {n128, true},
      {n128 + "x", false},
      {"   ", false},
      {"", false},
      {"\t\n\u3000", false},
      {std::string(10, ' ') + std::string(120, 'a'), false},
      {std::string(128, 'a'), true},
  };
  for (const auto& c : cases) {
    auto r = api::name(c.name);
    EXPECT_EQ(r.ok(), c.ok) << c.name;
    if (r) {
      EXPECT_EQ(*r, c.name);
    } else {
      EXPECT_EQ(r.error(), api::Error(400, "a name is one to 128 characters"));
    }
  }
}

TEST(ApiBody, ContentTypeDecidesWhetherTheBodyIsRead) {
  struct Case {
    std::string content_type;
    bool json;
  } cases[] = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"  application/json  ;x", true},
      {"application/vnd.vornalith+json", true},
      {"+json", true},
      {"json", false},
      {"", false},
      {"Application/JSON", false},
      {"text/plain", false},
      {"application/json\x80", false},
      {"application/json\x01", false},
  };
  for (const auto& c : cases) {
    auto r = api::body<LeaseRequest>(json_request(c.content_type, R"({"controller":"x"})"));
    EXPECT_EQ(r.ok(), c.json) << c.content_type;
    if (!r) {
      EXPECT_EQ(r.error(), api::Error(415, "expected a JSON body")) << c.content_type;
    }
  }
}

TEST(ApiBody, ReadingErrorsAre400WithTheReadersDescription) {
  struct Case {
    std::string body;
    std::string message_part;  // what the description must name
  } cases[] = {
      {"{}", "missing field `controller`"},
      {R"({"controller":"a","controller":"b"})", "duplicate field `controller`"},
      {R"({"controller":"a"}{"controller":"b"})", "trailing characters"},
      {R"({"controller":5})", "expected a string"},
      {"5", "expected struct LeaseRequest"},
      {"", "EOF"},
      {R"({"controller":"a")", "EOF"},
      {"{\"controller\":\"a\"\n,,}", "line 2 column"},
      {std::string(200, '[') + std::string(200, ']'), "line 1 column"},
      {"{\"controller\":\"\xff\"}", "line 1 column"},
  };
  for (const auto& c : cases) {
    auto r = api::body<LeaseRequest>(json_request("application/json", c.body));
    ASSERT_FALSE(r.ok()) << c.body;
    EXPECT_EQ(r.error().status(), 400) << c.body;
    EXPECT_TRUE(r.error().message().starts_with("bad request: ")) << r.error().message();
    EXPECT_NE(r.error().message().find(c.message_part), std::string::npos)
        << c.body << " -> " << r.error().message();
  }
}

TEST(ApiBody, RecordsReadWithDefaultsExtraKeysAndArrayForm) {
  auto lease = api::body<LeaseRequest>(
      json_request("application/json", " {\"controller\":\"c1\",\"other\":[1,{}]}\r\n\t"));
  ASSERT_TRUE(lease.ok());
  EXPECT_EQ(lease->controller, "c1");

  auto redeem = api::body<RedeemRequest>(json_request("application/json", R"({"code":"AB"})"));
  ASSERT_TRUE(redeem.ok());
  EXPECT_FALSE(redeem->cookie);

  auto pairing = api::body<PairingRequest>(
      json_request("application/json", R"({"kind":"desktop","name":"n","ttl":null})"));
  ASSERT_TRUE(pairing.ok());
  EXPECT_EQ(pairing->kind, Kind::desktop);
  EXPECT_TRUE(pairing->scopes.empty());
  EXPECT_FALSE(pairing->ttl);

  auto as_array = api::body<Answer>(json_request("application/json", R"(["q1",true])"));
  ASSERT_TRUE(as_array.ok());
  EXPECT_EQ(as_array->question, "q1");
  EXPECT_TRUE(as_array->subscribe);

  auto none = api::body<std::optional<Logout>>(json_request("application/json", "null"));
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  auto empty = api::body<std::optional<Logout>>(json_request("application/json", "{}"));
  ASSERT_TRUE(empty.ok());
  ASSERT_TRUE(empty->has_value());
  EXPECT_FALSE((*empty)->decline_email_updates);

  auto bad_kind = api::body<PairingRequest>(
      json_request("application/json", R"({"kind":"server","name":"n"})"));
  ASSERT_FALSE(bad_kind.ok());
  EXPECT_NE(bad_kind.error().message().find("desktop"), std::string::npos);
  auto big_ttl = api::body<PairingRequest>(json_request(
      "application/json", R"({"kind":"desktop","name":"n","ttl":9223372036854775808})"));
  EXPECT_FALSE(big_ttl.ok());
}

}  // namespace
}  // namespace vornalith::cloud
