// An independent viewer of the local desktop: Debian's aiortc in a Python process, signalled over
// the desktop's local socket, asks for a screenshot and reads the framed PNG.
#include <gtest/gtest.h>

#include <string>

#include "client/desktop/tests/program.hpp"
#include "client/session/reply.hpp"
#include "proto/json/codec.hpp"

namespace vornalith::client::testing {
namespace {

TEST(AiortcViewer, ReadsTheFramedScreenshotOfALocalDesktop) {
  Desktop desktop;
  std::filesystem::path png = desktop.bin().parent_path() / "shot.png";
  auto ran = run_program({"/usr/bin/python3",
                          (std::filesystem::path(CLIENT_TEST_DIR).parent_path() / "desktop" /
                           "tests" / "aiortc_viewer.py")
                              .string(),
                          "--socket", desktop.socket().string(), "--out", png.string(), "--request",
                          R"({"type":"request","id":1,"op":"ping"})", "--request",
                          R"({"type":"request","id":72057594037927937,"op":"screenshot"})"});
  ASSERT_EQ(ran.status, 0) << ran.err << desktop.stderr_text();
  // One line per reply.
  auto second = ran.out.substr(ran.out.find('\n') + 1);
  auto line = json::parse(second.substr(0, second.find('\n')));
  ASSERT_TRUE(line.ok()) << ran.out;
  const json::Value& reply = *line.value().find("reply");
  EXPECT_TRUE(reply.find("ok")->boolean());
  std::uint64_t bytes = reply.find("bytes")->u64();
  EXPECT_EQ(line.value().find("payload_bytes")->u64(), bytes);
  EXPECT_EQ(line.value().find("chunks")->u64(),
            (bytes + session::kChunkPayload - 1) / session::kChunkPayload);
  std::string image = read_file(png);
  EXPECT_EQ(image.size(), bytes);
  EXPECT_TRUE(image.starts_with("\x89PNG\r\n\x1a\n"));
}

}  // namespace
}  // namespace vornalith::client::testing
