#include "client-log/redact.hpp"

#include <gtest/gtest.h>

#include <string>

#include "client-log/detail/utf8.hpp"

namespace vornalith::client_log {
namespace {

struct Case {
  const char* name;
  std::string in;
  std::string out;
};

// Every rule, with the near misses that show where it stops.
const Case kRules[] = {
    {"bearer", "Authorization: Bearer abc.DEF_1~+/=-x rest",
     "Authorization: Bearer [redacted] rest"},
    {"basic keeps its spelling", "auth BASIC\tdXNlcjpwYXNz", "auth BASIC [redacted]"},
    {"bearer needs a word boundary", "xBearer abc", "xBearer abc"},
    {"bearer needs a credential", "Bearer ", "Bearer "},
    {"vertical tab is whitespace", "Bearer\vabc", "Bearer [redacted]"},
    {"jwt", "t eyJhbGciOi.eyJzdWIiOiIx.SflKxwRJSM rest", "t [jwt] rest"},
    {"jwt needs six characters per part", "eyJhbGciOi.eyJzd.SflKxwRJSM",
     "eyJhbGciOi.eyJzd.SflKxwRJSM"},
    {"jwt is case-sensitive", "EYJhbGciOi.eyJzdWIiOiIx.SflKxwRJSM",
     "EYJhbGciOi.eyJzdWIiOiIx.SflKxwRJSM"},
    {"secret key", "k=sk_live_abcdefghijkl", "k=[key]"},
    {"restricted key", "rk-0123456789ab!", "[key]!"},
    {"publishable key", "pk_test_0123456789abc", "[key]"},
    {"personal token", "ghp_ABCDEFGHIJKLmnop", "[key]"},
    {"fine-grained token", "github_pat_11ABCDEFGHIJKL", "[key]"},
    {"chat token", "xoxb-123456789012-abc", "[key]"},
    {"key needs twelve characters", "sk_abcdefghijk", "sk_abcdefghijk"},
    {"key needs a word boundary", "task_abcdefghijklmnop", "task_abcdefghijklmnop"},
    {"key prefix is case-sensitive", "SK_abcdefghijklmnop", "SK_abcdefghijklmnop"},
    {"password", "password=hunter2 next", "password=[redacted] next"},
    {"passwd with quotes", "{\"passwd\": \"hunter2\"}", "{\"passwd\": \"[redacted]\"}"},
    {"token inside a word", "mytoken=abc&x=1", "mytoken=[redacted]&x=1"},
    {"api key spellings", "API-KEY: a1 api_key=b2 apikey=c3",
     "API-KEY: [redacted] api_key=[redacted] apikey=[redacted]"},
    {"client secret", "client_secret='s3' ", "client_secret='[redacted]' "},
    {"access key stops at comma", "accesskey=abc,def", "accesskey=[redacted],def"},
    {"cookie stops at semicolon", "Cookie: a=b; c=d", "Cookie: [redacted]; c=d"},
    {"signature stops at brace", "{signature:abc}", "{signature:[redacted]}"},
    {"query code", "/cb?code=abc#frag", "/cb?code=[redacted]#frag"},
    {"query state after amp", "/cb?x=1&STATE=xyz&y=2", "/cb?x=1&STATE=[redacted]&y=2"},
    {"url query", "see https://user:pw@example.org/a/b?x=1 now",
     "see https://example.org/a/b?[redacted] now"},
    {"url fragment", "wss://h/p#frag)", "wss://h/p?[redacted])"},
    {"callback url: code first, then the whole query", "GET http://h/cb?code=abc&state=1",
     "GET http://h/cb?[redacted]"},
    {"url without query keeps its path", "https://example.org/a/b", "https://example.org/a/b"},
    {"user info", "HTTPS://bob:secret@host/path", "HTTPS://[redacted]@host/path"},
    {"email", "mail a.b+c@mail.example.co.uk.", "mail [email]."},
    {"email needs a two-letter top level", "a@b.c", "a@b.c"},
    {"home", "/home/u/project/a.rs", "~/project/a.rs"},
    {"macos home", "open '/Users/Ann Lee'", "open '~ Lee'"},
    {"home is case-sensitive", "/HOME/u/x", "/HOME/u/x"},
    {"windows profile", "C:\\users\\ann\\x.txt", "~\\x.txt"},
    {"authorization of any scheme", "Authorization: Digest dXNlcjpwYXNz, x",
     "Authorization: Digest [redacted], x"},
    {"authorization without a scheme word", "authorization=abc123 next",
     "authorization=[redacted] next"},
    {"proxy authorization", "Proxy-Authorization: Negotiate YIIGhgYGKwYB",
     "Proxy-Authorization: Negotiate [redacted]"},
    {"quoted password of several words", "{\"password\": \"correct horse \\\"battery\"}",
     "{\"password\": \"[redacted]\"}"},
    {"turn credential", "{\"username\":\"1700000000:u\",\"credential\":\"c2VjcmV0\"}",
     "{\"username\":\"1700000000:u\",\"credential\":\"[redacted]\"}"},
    {"ice password line", "a=ice-ufrag:abcd\r\na=ice-pwd:2/1muCWoOi3uLifh0NuRHlbM\r\n",
     "a=ice-ufrag:abcd\r\na=ice-pwd:[redacted]\r\n"},
    {"ice password in escaped json",
     "{\"sdp\":\"a=ice-pwd:2/1muCWoOi3uLifh0NuRHlbM\\r\\na=mid:0\"}",
     "{\"sdp\":\"a=ice-pwd:[redacted]\\r\\na=mid:0\"}"},
    {"letters after non-ascii are no word", "\xC3\xA9sk_abcdefghijklmn", "\xC3\xA9[key]"},
};

TEST(Redact, EveryRule) {
  for (const auto& c : kRules)
    EXPECT_EQ(record::redact(c.in, 10000), c.out) << c.name;
}

const Case kBackend[] = {
    {"prefix keeps the stack lines",
     "[CONVEX Q(tasks:list)] [Request ID: 12ab] Server Error\nUncaught Error: boom\n    at handler "
     "(x.js:1:1)",
     "[CONVEX Q(tasks:list)] [Request ID: 12ab]\n    at handler (x.js:1:1)"},
    {"prefix without request id and no stack", "[CONVEX M(a:b)] Server Error\nmore",
     "[CONVEX M(a:b)]"},
    {"label line", "x\n  Value: {secret}\ny", "x\n  Value:\ny"},
    {"label at the start", "Object: {a: 1}", "Object:"},
    {"consecutive labels", "\tObject: a\nValue: b", "\tObject:\nValue:"},
    {"not a prefix", "[CONVEX q(x)] rest", "[CONVEX q(x)] rest"},
    {"unclosed prefix", "[CONVEX Q(x\n)] rest", "[CONVEX Q(x\n)] rest"},
    {"broken request id keeps the bare prefix", "[CONVEX Q(x)] [Request ID: ab\n    at f",
     "[CONVEX Q(x)]\n    at f"},
};

TEST(Redact, BackendErrors) {
  for (const auto& c : kBackend)
    EXPECT_EQ(record::redact(c.in, 10000), c.out) << c.name;
}

TEST(Redact, CutCountsCharacters) {
  const std::string s201(201, 'a');
  const std::string cut = record::redact(s201, 200);
  EXPECT_EQ(cut, std::string(189, 'a') + " [+1 chars]");
  EXPECT_EQ(record::redact(std::string(200, 'a'), 200), std::string(200, 'a'));

  // Two-byte characters: the cut never splits one, and counts them as one each.
  std::string e;
  for (int i = 0; i < 300; ++i)
    e += "\xC3\xA9";
  const std::string out = record::redact(e, 200);
  EXPECT_EQ(detail::utf8_length(out), 200u);
  EXPECT_TRUE(out.ends_with(" [+100 chars]"));
  EXPECT_EQ(detail::valid_utf8(out), out);

  // A suffix longer than the limit leaves only the suffix.
  EXPECT_EQ(record::cut(std::string(20, 'x'), 5), " [+15 chars]");
}

TEST(Redact, IllFormedUtf8BecomesReplacementCharacters) {
  EXPECT_EQ(record::redact("a\xFF"
                           "b\xE2\x82",
                           100),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
  EXPECT_EQ(detail::valid_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace vornalith::client_log
