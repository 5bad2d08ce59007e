// The HTTP front: setup downloads from the release catalog, and the dispatch rules on the wire
// (body limit, HEAD, refused upgrades) with curl.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "cloud/tests/signal_front_support.hpp"

namespace vornalith::cloud {
namespace http_front_test {

namespace asio = boost::asio;
using testing::run_command;

// Answers every GET with the one catalog it holds, counting the requests.
struct CatalogHost : Http {
  std::string body;
  std::uint16_t status = 200;
  std::atomic<int> requests{0};
  std::string last_url;
  asio::awaitable<HttpResult> send(OutboundRequest request) override {
    ++requests;
    last_url = request.url;
    co_return OutboundResponse{status, {}, body};
  }
};

struct Download {
  std::uint16_t status = 0;
  std::string location;
  std::string body;
};

Download download(server::Front& front, std::string path) {
  rt::Runtime runtime(1);
  Request request{"GET", std::move(path), {}, {}};
  auto answer = runtime.block_on(server::answer_static(front, request));
  if (!answer) return {};
  const std::string* location = answer->headers.find("location");
  return {answer->status, location ? *location : "", answer->body};
}

TEST(HttpFront, SetupDownloadsFollowTheCatalog) {
  const std::string releases = "https://releases.test/vornalith/releases/";
  const std::string mac = "vornalith-aarch64-apple-darwin.dmg";
  struct Case {
    std::string what;
    std::string catalog;
    std::uint16_t status;
    std::string location;
  };
  std::vector<Case> cases = {
      {"first element of that name",
       R"({"version":"1","assets":[{"name":"other","url":"x"},{"name":")" + mac + R"(","url":")" +
           releases + R"(1/a.dmg"},{"name":")" + mac + R"(","url":")" + releases + R"(1/b.dmg"}]})",
       303, releases + "1/a.dmg"},
      {"first of that name has no url",
       R"({"assets":[{"name":")" + mac + R"("},{"name":")" + mac + R"(","url":")" + releases +
           R"(b.dmg"}]})",
       503, ""},
      {"url on another host",
       R"({"assets":[{"name":")" + mac +
           R"(","url":"https://elsewhere.test/vornalith/releases/a"}]})",
       503, ""},
      {"not JSON", "<html>", 503, ""},
      {"assets not a list", R"({"assets":{}})", 503, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server::Front front;
    front.public_url = front.hosted_url;
    front.release_host = "https://releases.test";
    auto host = std::make_shared<CatalogHost>();
    host->body = c.catalog;
    front.http = host;
    Download d = download(front, "/download/macos?from=site");
    EXPECT_EQ(d.status, c.status);
    EXPECT_EQ(d.location, c.location);
    if (c.status == 503) {
      EXPECT_EQ(d.body, server::kDownloadUnavailable);
    }
    EXPECT_EQ(host->last_url, "https://releases.test/vornalith/channels/stable.json");
  }
}

TEST(HttpFront, CatalogIsCachedAndOnlyTheHostedCloudOffersDownloads) {
  server::Front front;
  front.public_url = front.hosted_url;
  front.release_host = "https://releases.test";
  auto host = std::make_shared<CatalogHost>();
  host->body =
      R"({"assets":[{"name":"vornalith-x86_64-pc-windows-msvc-setup.exe","url":"https://releases.test/vornalith/releases/s.exe"}]})";
  front.http = host;
  EXPECT_EQ(download(front, "/download/windows").status, 303);
  EXPECT_EQ(download(front, "/download/windows").status, 303);
  EXPECT_EQ(host->requests.load(), 1);

  // A failed fetch is not kept.
  server::Front failing;
  failing.public_url = failing.hosted_url;
  auto down = std::make_shared<CatalogHost>();
  down->status = 502;
  failing.http = down;
  EXPECT_EQ(download(failing, "/download/windows").status, 503);
  EXPECT_EQ(download(failing, "/download/windows").status, 503);
  EXPECT_EQ(down->requests.load(), 2);

  server::Front self_hosted;
  self_hosted.public_url = "https://cloud.example/";
  auto unused = std::make_shared<CatalogHost>();
  self_hosted.http = unused;
  Download d = download(self_hosted, "/download/macos");
  EXPECT_EQ(d.status, 404);
  EXPECT_EQ(d.body, "not found");
  EXPECT_EQ(unused->requests.load(), 0);
}

class HttpFrontWire : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(relay_.start("http-front"), ""); }
  static void TearDownTestSuite() { relay_.stop(); }
  void SetUp() override {
    front_.start(relay_.relay());
    front_.add_token("ctl", testing::make_token("ct", Kind::controller));
  }
  std::string curl(const std::string& args) {
    return run_command("curl -s -o /dev/null -w '%{http_code} %{size_download}' " + args + " " +
                           front_.url() + "/",
                       30)
        .output;
  }

  static inline testing::LoopbackRelay relay_;
  testing::SignalFront front_;
};

TEST_F(HttpFrontWire, BodyLimitHeadAndRefusedUpgrades) {
  auto body =
      std::filesystem::temp_directory_path() / ("vornalith-body-" + std::to_string(::getpid()));
  auto post = [&](std::size_t size) {
    {
      std::ofstream out(body, std::ios::binary);
      out << std::string(size, 'x');
    }
    auto ran = run_command("curl -s -o /dev/null -w '%{http_code}' --data-binary @" +
                               body.string() + " " + front_.url() + "/api/anything",
                           30);
    return ran.output;
  };
  EXPECT_EQ(post(1'048'576), "401");  // reached the API, which wants a token
  EXPECT_EQ(post(1'048'577), "413");
  std::filesystem::remove(body);

  auto get = [&](const std::string& args) {
    return run_command("curl -s -w ' %{http_code}' " + args + " " + front_.url() + "/signal", 30)
        .output;
  };
  EXPECT_EQ(get("-H 'Authorization: Bearer ctl'"),
            "Connection header did not include 'upgrade' 400");
  EXPECT_EQ(get("-H 'Authorization: Bearer ctl' -H 'Connection: Upgrade'"),
            "`Upgrade` header did not include 'websocket' 400");
  EXPECT_EQ(get("-H 'Authorization: Bearer ctl' -H 'Connection: keep-alive, Upgrade' "
                "-H 'Upgrade: websocket'"),
            "`Sec-WebSocket-Key` header missing 400");
  EXPECT_EQ(get("-H 'Authorization: Bearer ctl' -H 'Connection: Upgrade' -H 'Upgrade: websocket' "
                "-H 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==' -H 'Sec-WebSocket-Version: 8'"),
            "`Sec-WebSocket-Version` header did not include '13' 400");
  EXPECT_EQ(get("-I -H 'Authorization: Bearer ctl'").substr(0, 12), "HTTP/1.1 400");
  EXPECT_EQ(get(""), "not signed in 401");
  EXPECT_EQ(front_.sockets().size(), 0u);
}

}  // namespace http_front_test
}  // namespace vornalith::cloud
