#include "cloud-core/web.hpp"

#include <gtest/gtest.h>

namespace vornalith::cloud::web {
namespace {

std::string header(const Response& r, std::string_view name) {
  const std::string* value = r.headers.find(name);
  return value ? *value : "";
}

TEST(WebAsset, ServesEachFileWithItsTypeAndFillsInThePage) {
  struct Case {
    std::string_view path, type, contains;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"/", "text/html; charset=utf-8", "<script type=\"module\" src=\"/app.js\">"},
           {"/app.js", "text/javascript; charset=utf-8", "import * as diagnostics"},
           {"/app.css", "text/css; charset=utf-8", "#f7f5f0"},
           {"/touch.js", "text/javascript; charset=utf-8", "export function installRemoteTouch"},
           {"/viewer.js", "text/javascript; charset=utf-8", "export function keyName"},
           {"/diagnostics.js", "text/javascript; charset=utf-8", "vornalith:client-log"},
           {"/icon.svg", "image/svg+xml", "width=\"128\" height=\"128\""},
       }) {
    SCOPED_TRACE(c.path);
    auto r = asset(c.path, false);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(header(*r, "content-type"), c.type);
    EXPECT_EQ(header(*r, "cache-control"), "no-cache");
    EXPECT_NE(header(*r, "content-security-policy").find("frame-ancestors 'none'"),
              std::string::npos);
    EXPECT_NE(r->body.find(c.contains), std::string::npos);
    EXPECT_EQ(r->body.find("__VERSION__"), std::string::npos);
  }
  auto page = asset("/", false);
  EXPECT_NE(page->body.find("data-version=\"" + version() +
                            "\" data-reporting=\"true\" "
                            "data-setup=\"false\""),
            std::string::npos);
  EXPECT_NE(asset("/", true)->body.find("data-setup=\"true\""), std::string::npos);
  EXPECT_EQ(version().size(), std::string("0.1.0+").size() + 8);
}

TEST(WebAsset, OtherPathsAreNotAssets) {
  for (std::string_view path : {"/index.html", "/app.js/", "/APP.JS", "", "/install.sh", "/x"})
    EXPECT_FALSE(asset(path, false)) << path;
}

TEST(WebInstaller, FillsInTheCloudWithoutTrailingSlashesAndTheChannel) {
  auto sh = installer("/install.sh", "https://cloud.example.com:8443/base///");
  ASSERT_TRUE(sh);
  EXPECT_EQ(sh->status, 200);
  EXPECT_EQ(header(*sh, "content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(header(*sh, "cache-control"), "no-cache");
  EXPECT_NE(sh->body.find("cloud='https://cloud.example.com:8443/base'"), std::string::npos);
  EXPECT_NE(sh->body.find("channel='stable'"), std::string::npos);
  EXPECT_EQ(sh->body.find("__CLOUD__"), std::string::npos);
  auto ps = installer("/install.ps1", "http://[::1]:8080/");
  ASSERT_TRUE(ps);
  EXPECT_NE(ps->body.find("$cloud = 'http://[::1]:8080'"), std::string::npos);
  EXPECT_NE(ps->body.find("$channel = 'stable'"), std::string::npos);
  EXPECT_FALSE(installer("/install", "https://c.example/"));
}

TEST(WebInstaller, AnAddressThatCouldBecomeCodeIsNeverWrittenIntoAScript) {
  for (std::string_view url :
       {"https://c.example/'$(reboot)'", "https://c.example/a b", "https://c.example/$(id)",
        "https://c.example/\"x", "https://c.example/a;b", "https://c.example/a`b`",
        "https://c.example/?q=1", "https://c.example/#f", "ftp://c.example/",
        "https://c.example:0/", "https://c.example:65536/", "https://c.example:8a/",
        "https://user@c.example/", "https://c.ex$ample/", "https:///", "https://[::1/",
        "https://c.example/%zz", "https://c.example/a\nb"}) {
    SCOPED_TRACE(url);
    EXPECT_FALSE(installer_cloud(url));
    auto r = installer("/install.sh", url);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(r->body.find("#!/bin/sh"), std::string::npos);
  }
  EXPECT_EQ(installer_cloud("https://c.example/a%20b/~x_y.z-w/"),
            "https://c.example/a%20b/~x_y.z-w");
}

TEST(WebLegal, RedirectsToTheProductSite) {
  auto terms = legal("/terms");
  ASSERT_TRUE(terms);
  EXPECT_EQ(terms->status, 301);
  EXPECT_EQ(header(*terms, "location"), kTermsUrl);
  EXPECT_EQ(header(*legal("/privacy"), "location"), kPrivacyUrl);
  EXPECT_FALSE(legal("/terms/"));
}

}  // namespace
}  // namespace vornalith::cloud::web
