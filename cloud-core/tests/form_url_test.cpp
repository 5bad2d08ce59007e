#include "cloud-core/form_url.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vornalith::cloud::form {
namespace {

TEST(FormUrl, EncodeAndDecode) {
  struct Case {
    std::string plain, encoded;
  };
  const std::vector<Case> cases = {
      {"openid email", "openid+email"},
      {"a-b.c_d~e", "a-b.c_d~e"},
      {"s3cr:t x", "s3cr%3At+x"},
      {"http://127.0.0.1:8080/callback?x=1&y",
       "http%3A%2F%2F127.0.0.1%3A8080%2Fcallback%3Fx%3D1%26y"},
      {"caf\xc3\xa9*", "caf%C3%A9%2A"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode(c.plain), c.encoded);
    EXPECT_EQ(decode(c.encoded), c.plain);
  }
  // Lower-case hexadecimal decodes too; a stray "%" stays.
  EXPECT_EQ(decode("%3a%2f"), ":/");
  EXPECT_EQ(decode("100%"), "100%");
  EXPECT_EQ(decode("%zz%4"), "%zz%4");
}

TEST(FormUrl, ParseKeepsOrderAndFirstWins) {
  Pairs pairs = parse("code=a%2Bb&state=&&error_description=no+way&code=second&flag");
  ASSERT_EQ(pairs.size(), 5u);
  EXPECT_EQ(find(pairs, "code"), "a+b");
  EXPECT_EQ(find(pairs, "state"), "");
  EXPECT_EQ(find(pairs, "error_description"), "no way");
  EXPECT_EQ(find(pairs, "flag"), "");
  EXPECT_EQ(find(pairs, "missing"), std::nullopt);
  EXPECT_TRUE(parse("").empty());
}

TEST(FormUrl, BasicCredentialsEncodeBeforeBase64) {
  // base64("client+one:p%3Ass+word")
  EXPECT_EQ(basic_credentials("client one", "p:ss word"), "Basic Y2xpZW50K29uZTpwJTNBc3Mrd29yZA==");
  EXPECT_EQ(basic_credentials("id", "secret"), "Basic aWQ6c2VjcmV0");
}

TEST(FormUrl, AbsoluteUrls) {
  const std::vector<std::string> good = {"https://idp.example/authorize",
                                         "http://127.0.0.1:8080/a?b=c#d",
                                         "HTTPS://user@idp.example:443", "http://[::1]:9000/x"};
  for (const auto& url : good) {
    EXPECT_EQ(absolute_url_fault(url), std::nullopt) << url;
  }
  const std::vector<std::string> bad = {"/authorize",
                                        "idp.example/authorize",
                                        "https:///authorize",
                                        "https://idp.example:99999/",
                                        "https://idp .example/",
                                        "ftp://idp.example/",
                                        "https://idp.example:8x/",
                                        ""};
  for (const auto& url : bad) {
    EXPECT_NE(absolute_url_fault(url), std::nullopt) << url;
  }
}

TEST(FormUrl, AppendQuery) {
  Pairs pairs = {{"client_id", "c"}, {"scope", "openid email"}};
  struct Case {
    std::string url, expected;
  };
  const std::vector<Case> cases = {
      {"https://i/authorize", "https://i/authorize?client_id=c&scope=openid+email"},
      {"https://i/authorize?tenant=x",
       "https://i/authorize?tenant=x&client_id=c&scope=openid+email"},
      {"https://i/authorize?", "https://i/authorize?client_id=c&scope=openid+email"},
      {"https://i/a?t=1#frag", "https://i/a?t=1&client_id=c&scope=openid+email#frag"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(append_query(c.url, pairs), c.expected);
  }
}

}  // namespace
}  // namespace vornalith::cloud::form
