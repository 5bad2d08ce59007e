// The API on the real wire: curl against the dispatcher behind a minimal loopback front.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "cloud/tests/cloud_fixture.hpp"
#include "cloud/tests/loopback_front.hpp"

namespace vornalith::cloud {
namespace {

struct CurlResult {
  int status = 0;
  std::string headers;  // as received, lower-cased names kept as sent
  std::string body;
};

// Runs curl with the arguments (each already shell-quoted where needed), writing the response
// headers and body to files in the folder.
CurlResult curl(const testing::TempDir& dir, const std::string& args) {
  const auto head_file = dir.path() / "headers";
  const auto body_file = dir.path() / "body";
  const std::string command = "curl -sS --max-time 20 -o '" + body_file.string() + "' -D '" +
                              head_file.string() + "' -w '%{http_code}' " + args;
  FILE* pipe = ::popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  std::string code;
  char buf[64];
  while (std::fgets(buf, sizeof buf, pipe))
    code += buf;
  EXPECT_EQ(::pclose(pipe), 0) << command;
  auto slurp = [](const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  CurlResult r;
  r.status = std::atoi(code.c_str());
  r.headers = slurp(head_file);
  r.body = slurp(body_file);
  return r;
}

bool has_header(const CurlResult& r, const std::string& line) {
  return r.headers.find(line + "\r\n") != std::string::npos;
}

TEST(CurlWire, RoutesOverRealHttp) {
  testing::CloudFixture f;
  auto admin = f.mint(Grant::admin());
  f.hub->listed = {Desktop{800, 600, "d1", "box", "linux", "0.4.10", 800, 600, {}, {}}};
  testing::LoopbackFront front(f.cloud, f.sockets);
  const std::string base = "'" + front.url();
  const std::string auth = "-H 'Authorization: Bearer " + admin.text + "' ";

  CurlResult me = curl(f.dir, auth + base + "/api/me'");
  EXPECT_EQ(me.status, 200);
  EXPECT_TRUE(has_header(me, "Content-Type: application/json")) << me.headers;
  EXPECT_EQ(me.body, R"({"email_updates":null,"id":")" + admin.token.id +
                         R"(","kind":"controller","name":"admin","oidc":false,)"
                         R"("scopes":["view","control","shell","admin"],"user_account":false})");

  CurlResult head = curl(f.dir, "-I " + auth + base + "/api/desktops'");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(has_header(head, "Content-Type: application/json")) << head.headers;

  CurlResult listed = curl(f.dir, auth + base + "/api/desktops?fresh=1'");
  EXPECT_EQ(listed.body,
            R"([{"pixel_width":800,"pixel_height":600,"id":"d1","name":"box","os":"linux",)"
            R"("version":"0.4.10","width":800,"height":600,"encoders":[]}])");

  // A chunked request body makes a pairing code; redeeming it with a cookie sets the cookie.
  CurlResult code = curl(f.dir, auth +
                                    "-H 'Content-Type: application/json' "
                                    "-H 'Transfer-Encoding: chunked' "
                                    "--data-binary '{\"kind\":\"controller\",\"name\":\"web\"}' " +
                                    base + "/api/pairings'");
  ASSERT_EQ(code.status, 200) << code.body;
  const std::string shown = json::parse(code.body)->find("code")->string();
  CurlResult redeemed = curl(f.dir,
                             "-H 'Content-Type: application/json; charset=utf-8' "
                             "--data-binary '{\"code\":\"" +
                                 shown + "\",\"cookie\":true}' " + base + "/api/redeem'");
  EXPECT_EQ(redeemed.status, 200);
  EXPECT_EQ(redeemed.body, R"({"name":"web"})");
  const auto at = redeemed.headers.find("Set-Cookie: vl_token=");
  ASSERT_NE(at, std::string::npos) << redeemed.headers;
  const std::string cookie = redeemed.headers.substr(at + 12, 9 + 64);

  // The browser's cookie: same origin passes, another origin is refused.
  // The origin is the cloud's public URL's, not the address the front happens to listen on.
  CurlResult same = curl(f.dir, "-H 'Cookie: " + cookie + "' -H 'Origin: http://cloud.test:8080' " +
                                    base + "/api/me'");
  EXPECT_EQ(same.status, 200);
  EXPECT_NE(same.body.find(R"("name":"web")"), std::string::npos);
  CurlResult listening = curl(
      f.dir, "-H 'Cookie: " + cookie + "' -H 'Origin: " + front.url() + "' " + base + "/api/me'");
  EXPECT_EQ(listening.status, 403);
  CurlResult cross = curl(
      f.dir, "-H 'Cookie: " + cookie + "' -H 'Origin: http://evil.test' " + base + "/api/tokens'");
  EXPECT_EQ(cross.status, 403);
  EXPECT_TRUE(has_header(cross, "Content-Type: text/plain; charset=utf-8"));
  EXPECT_EQ(cross.body, "cross-origin request");

  CurlResult bad = curl(f.dir, "-X PATCH " + auth + base + "/api/me'");
  EXPECT_EQ(bad.status, 404);
  EXPECT_EQ(bad.body, "not found");

  CurlResult malformed = curl(f.dir, auth +
                                         "-H 'Content-Type: application/json' "
                                         "--data-binary '{\"kind\":\"desktop\",,}' " +
                                         base + "/api/pairings'");
  EXPECT_EQ(malformed.status, 400);
  EXPECT_TRUE(malformed.body.starts_with("bad request: ")) << malformed.body;
  EXPECT_NE(malformed.body.find("line 1 column 19"), std::string::npos) << malformed.body;

  CurlResult out = curl(f.dir, "-X POST -H 'Cookie: " + cookie + "' " + base + "/api/logout'");
  EXPECT_EQ(out.status, 204);
  EXPECT_TRUE(
      has_header(out, "Set-Cookie: vl_token=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0"))
      << out.headers;
  CurlResult after = curl(f.dir, "-H 'Cookie: " + cookie + "' " + base + "/api/me'");
  EXPECT_EQ(after.status, 401);
  EXPECT_EQ(after.body, R"({"error":"invalid or expired token","oidc":false})");
}

}  // namespace
}  // namespace vornalith::cloud
