#include "peer/local_client.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include <boost/asio/this_coro.hpp>

#include "peer/tests/signaling_support.hpp"

namespace vornalith::peer {
namespace {

namespace asio = boost::asio;
using testing::run;

TEST(LocalEndpoint, ReplacesTheLastExtensionWithSock) {
  struct Case {
    const char* config;
    const char* socket;
  } cases[] = {
      {"/home/u/.config/vornalith/client.toml", "/home/u/.config/vornalith/client.sock"},
      {"a.b.toml", "a.b.sock"},
      {"dir.d/config", "dir.d/config.sock"},
      {"/etc/.hidden", "/etc/.hidden.sock"},
      {"vornalith/client.toml/", "vornalith/client.sock"},
      {"/", "/"},
      {"a/..", "a/.."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(local::endpoint(c.config).string(), c.socket) << c.config;
  }
}

class LocalConnect : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::path(::testing::TempDir()) / ("local_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A configuration path in the test folder of exactly `length` bytes, ending in ".toml".
  std::string config_of_length(std::size_t length) const {
    std::string base = dir_.string() + "/";
    return base + std::string(length - base.size() - 5, 'c') + ".toml";
  }

  std::optional<Error> connect_error(const std::string& config) {
    return run([&]() -> asio::awaitable<std::optional<Error>> {
      auto stream = co_await local::connect(config);
      if (stream.ok()) co_return std::nullopt;
      co_return stream.error();
    }());
  }

  std::filesystem::path dir_;
};

TEST_F(LocalConnect, ReachesAServiceListeningBesideItsConfiguration) {
  std::string config = (dir_ / "client.toml").string();
  run([&]() -> asio::awaitable<void> {
    asio::local::stream_protocol::acceptor acceptor(co_await asio::this_coro::executor,
                                                    local::endpoint(config).string());
    auto stream = co_await local::connect(config);
    EXPECT_TRUE(stream.ok()) << (stream.ok() ? "" : stream.error().joined());
  }());
}

TEST_F(LocalConnect, FailuresNameTheConfigurationAndKeepTheCause) {
  struct Case {
    std::size_t length;
    const char* cause;
  } cases[] = {
      // 107 bytes fit: the connect is tried and finds nothing there.
      {107, "No such file or directory"},
      {108, "path must be shorter than SUN_LEN"},
  };
  for (const auto& c : cases) {
    std::string config = config_of_length(c.length);
    auto error = connect_error(config);
    if (!error) {
      ADD_FAILURE() << c.length;
      continue;
    }
    EXPECT_EQ(error->message(), "no vornalith is running for " + config + "; run `vornalith up`");
    ASSERT_EQ(error->causes().size(), 1u);
    EXPECT_EQ(error->causes()[0], c.cause) << c.length;
  }
}

}  // namespace
}  // namespace vornalith::peer
