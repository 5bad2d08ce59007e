// The local desktop end to end: the real `vornalith --local --test-source` and its real bridge,
// driven through the local socket by a viewer on the project's own session library.
#include <gtest/gtest.h>

#include <string>

#include "client/desktop/tests/program.hpp"
#include "client/desktop/tests/viewer.hpp"
#include "client/session/reply.hpp"

namespace vornalith::client::testing {
namespace {

namespace asio = boost::asio;

bool is_png(const std::vector<std::uint8_t>& bytes) {
  static const std::uint8_t magic[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  return bytes.size() > sizeof magic &&
         std::equal(std::begin(magic), std::end(magic), bytes.begin());
}

TEST(LocalDesktop, ViewerTakesAScreenshotThroughTheLocalSocket) {
  Desktop desktop;
  run([&]() -> asio::awaitable<void> {
    auto viewer = co_await Viewer::local(desktop.config(), "s1");

    auto ping = co_await viewer->call(7, "\"op\":\"ping\"");
    EXPECT_TRUE(ping.reply.ok);
    EXPECT_EQ(ping.reply.bytes, 0u);
    EXPECT_EQ(ping.chunks, 0u);

    auto shot = co_await viewer->call(8, "\"op\":\"screenshot\"");
    EXPECT_TRUE(shot.reply.ok) << shot.reply.error.value_or("");
    EXPECT_EQ(shot.reply.bytes, shot.payload.size());
    EXPECT_TRUE(is_png(shot.payload));
    EXPECT_EQ(shot.chunks,
              (shot.payload.size() + session::kChunkPayload - 1) / session::kChunkPayload);
    EXPECT_TRUE(shot.reply.capture.has_value());
    if (shot.reply.capture) {
      EXPECT_EQ(shot.reply.capture->after, 0u);
      EXPECT_EQ(shot.reply.capture->screen.width, 1280u);
    }

    auto described = co_await viewer->call(9, "\"op\":\"describe\"");
    EXPECT_EQ(std::string(described.payload.begin(), described.payload.end()),
              "{\"capabilities\":{\"accessibility\":true,\"browser\":false,\"input\":true,"
              "\"screenshot\":true,\"shell\":true},\"displays\":[{\"id\":\"main\",\"screen\":{"
              "\"height\":720,\"id\":1,\"pixel_height\":720,\"pixel_width\":1280,\"width\":1280}}],"
              "\"missing\":[]}");

    // "close" is answered, then the desktop ends the session normally.
    auto closed = co_await viewer->call(10, "\"op\":\"close\"");
    EXPECT_TRUE(closed.reply.ok);
    EXPECT_EQ(co_await viewer->closed(), "closed");
  }());
  desktop.end_input();
  EXPECT_EQ(desktop.wait_exit(std::chrono::seconds(20)), 0) << desktop.stderr_text();
  EXPECT_NE(desktop.stderr_text().find("a program on this computer connected\n"), std::string::npos)
      << desktop.stderr_text();
  EXPECT_EQ(desktop.stderr_text().find("session:"), std::string::npos) << desktop.stderr_text();
}

}  // namespace
}  // namespace vornalith::client::testing
