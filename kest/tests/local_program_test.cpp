// The real `kest` against a test desktop on the local socket protocol: the desktop list, single
// commands and their exit status, line mode with its results byte for byte, and a long piped run.
#include <gtest/gtest.h>

#include "kest/tests/program_support.hpp"
#include "kest/tests/test_desktop.hpp"

namespace vornalith::kest {
namespace {

using testing::Ran;
using testing::Scratch;
using testing::TestDesktop;

class KestLocal : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = (scratch_.dir() / "service" / "client.toml").string();
    std::filesystem::create_directories(scratch_.dir() / "service");
    desktop_.listen_local(config_);
  }
  std::string local() const { return "--local=" + config_; }

  Scratch scratch_;
  std::string config_;
  TestDesktop desktop_{"lab"};
};

TEST_F(KestLocal, ListsTheOneLocalDesktop) {
  Ran ran = scratch_.kest({local(), "ls"});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out,
            R"({"pixel_width":800,"pixel_height":600,"id":"local","name":"lab","os":"linux",)"
            R"("version":"0.4.10","width":800,"height":600,"encoders":[{"codec":"h264",)"
            R"("name":"libx264","hardware":false}]})"
            "\n");
}

TEST_F(KestLocal, NoServiceRunning) {
  Ran ran = scratch_.kest({"--local=" + (scratch_.dir() / "none.toml").string(), "ls"});
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.out, "");
  EXPECT_EQ(ran.err.rfind("Error: no vornalith is running for " +
                              (scratch_.dir() / "none.toml").string() + "; run `vornalith up`",
                          0),
            0u)
      << ran.err;
}

TEST_F(KestLocal, SingleCommandsEndWithTheirResultsStatus) {
  Ran clipboard = scratch_.kest({local(), "local", "clipboard"});
  EXPECT_EQ(clipboard.status, 0) << clipboard.err;
  EXPECT_EQ(clipboard.out, "{\"ok\":true,\"text\":null}\n");

  Ran unknown = scratch_.kest({local(), "lab", "Screenshot"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.out, "{\"error\":\"unknown command \\\"Screenshot\\\"\",\"ok\":false}\n");

  // The words of the command are joined with single spaces.
  Ran typed = scratch_.kest({local(), "local", "type", "a  b", "c"});
  EXPECT_EQ(typed.status, 0) << typed.err;
  auto seen = desktop_.seen();
  ASSERT_FALSE(seen.inputs.empty());
  EXPECT_EQ(json::to_string(seen.inputs.back()), R"({"type":"text","text":"a  b c"})");

  desktop_.set_doctor_ok(false);
  Ran doctor = scratch_.kest({local(), "local", "doctor"});
  EXPECT_EQ(doctor.status, 1);
  EXPECT_EQ(doctor.out.find("\"ok\":false"), doctor.out.find("\"ok\""));
  EXPECT_EQ(doctor.out.find("\"error\""), std::string::npos);

  Ran missing = scratch_.kest({local(), "nobody", "status"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "Error: no connected desktop named nobody; see `kest ls`\n");
}

TEST_F(KestLocal, LineModeAnswersEveryLineInOrder) {
  const std::string input =
      "screenshot shot one.png\n"
      "status\n"
      "clipboard\n"
      "clipboard set hello  there\n"
      "clipboard\n"
      "click 10 20 right double\n"
      "key ctrl+shift+t a\n"
      "move 1\n"
      "quality 50 8M 30 1.5\n"
      "quality\n"
      "\n"
      "   \n"
      "record\n"
      "record no-such-folder/shot.mkv\n"
      "stop\n"
      "exec\n"
      "exec ls\n"
      "exit now\n"
      "  quit  \n"
      "status\n";
  Ran ran = scratch_.kest({local(), "lab"}, input);
  EXPECT_EQ(ran.status, 0) << ran.err;
  const std::string capture =
      R"({"after":0,"completed_at":1700000000016,"frame":3,"height":600,"screen":{"height":600,)"
      R"("id":1,"pixel_height":600,"pixel_width":800,"width":800},"started_at":1700000000000,)"
      R"("width":800})";
  // clang-format off
  const std::string want =
      R"({"capture":)" + capture + R"(,"height":600,"ok":true,"path":"shot one.png","width":800})" "\n"
      R"({"codec":"h264","encoder":"libx264","height":600,"max_bitrate":8000000,"ok":true,)"
      R"("quality":{"fps":30},"screen":{"height":600,"id":1,"pixel_height":600,)"
      R"("pixel_width":800,"width":800},"width":800})" "\n"
      R"({"ok":true,"text":null})" "\n"
      R"({"ok":true})" "\n"
      R"({"ok":true,"text":"hello  there"})" "\n"
      R"({"ok":true})" "\n"
      R"({"ok":true})" "\n"
      R"({"error":"missing y","ok":false})" "\n"
      R"({"ok":true})" "\n"
      R"({"ok":true})" "\n"
      R"({"ok":true})" "\n"
      R"({"ok":true})" "\n"
      R"({"error":"missing file, for example `record demo.mkv`","ok":false})" "\n"
      R"x({"error":"create no-such-folder/shot.mkv: No such file or directory (os error 2)","ok":false})x" "\n"
      R"({"error":"no video encoder here","ok":false})" "\n"
      R"({"error":"missing command, for example `exec ls ~/Desktop`","ok":false})" "\n"
      R"({"error":"the desktop closed the SSH channel; shells need a token with the shell scope and )"
      R"(a desktop that allows them: <cause>","ok":false})" "\n"
      R"({"error":"unknown command \"exit\"","ok":false})" "\n";
  // clang-format on
  // The test desktop closes "ssh" channels; the library's cause depends on when it saw the end.
  std::string out = ran.out;
  const std::string context = "allows them: ";
  if (auto at = out.find(context); at != std::string::npos) {
    at += context.size();
    out.replace(at, out.find('"', at) - at, "<cause>");
  }
  EXPECT_EQ(out, want);
  EXPECT_EQ(testing::slurp(scratch_.dir() / "shot one.png"),
            std::string(reinterpret_cast<const char*>(testing::screenshot_bytes().data()),
                        testing::kScreenshotBytes));

  auto seen = desktop_.seen();
  EXPECT_EQ(json::to_string(seen.inputs),
            R"([{"type":"move","x":10,"y":20},{"type":"button","button":"right","down":true},)"
            R"({"type":"button","button":"right","down":false},{"type":"button","button":"right","down":true},)"
            R"({"type":"button","button":"right","down":false},{"type":"key","key":"ctrl","down":true},)"
            R"({"type":"key","key":"shift","down":true},{"type":"key","key":"t","down":true},)"
            R"({"type":"key","key":"t","down":false},{"type":"key","key":"shift","down":false},)"
            R"({"type":"key","key":"ctrl","down":false},{"type":"key","key":"a","down":true},)"
            R"({"type":"key","key":"a","down":false}])");
  ASSERT_EQ(seen.qualities.size(), 2u);
  EXPECT_EQ(json::to_string(seen.qualities[0]),
            R"({"quality":50,"max_bitrate":8000000,"fps":30,"scale":1.5})");
  EXPECT_EQ(json::to_string(seen.qualities[1]), "{}");
  // The session ends with a flush and the close request.
  ASSERT_GE(seen.ops.size(), 2u);
  EXPECT_EQ(seen.ops[seen.ops.size() - 2], "ping");
  EXPECT_EQ(seen.ops.back(), "close");
}

// A kest installed without its recorder library beside it runs every other line; `record` says
// which file it looked for, and makes no file.
TEST_F(KestLocal, RecordWithoutTheRecorderLibrarySaysWhatIsMissing) {
  const auto bin = scratch_.dir() / "bin";
  std::filesystem::create_directories(bin);
  std::filesystem::copy_file(KEST_EXE, bin / "kest");
  scratch_.exe = (bin / "kest").string();
  Ran ran = scratch_.kest({local(), "local"}, "status\nrecord out.mkv\n");
  EXPECT_EQ(ran.status, 0) << ran.err;
  auto second = ran.out.find('\n') + 1;
  ASSERT_NE(second, 0u) << ran.out;
  EXPECT_EQ(ran.out.find("\"ok\":true"), ran.out.find("\"ok\""));
  const std::string expected =
      R"({"error":"load the recorder library )" + (bin / "kest-recorder.so").string() + ": ";
  EXPECT_EQ(ran.out.substr(second, expected.size()), expected) << ran.out;
  EXPECT_NE(ran.out.find("\"ok\":false}\n", second), std::string::npos) << ran.out;
  EXPECT_FALSE(std::filesystem::exists(scratch_.dir() / "out.mkv"));
}

TEST_F(KestLocal, EmptyInputOpensFlushesAndCloses) {
  Ran ran = scratch_.kest({local(), "local"});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, "");
  EXPECT_EQ(desktop_.seen().ops, (std::vector<std::string>{"ping", "close"}));
}

TEST_F(KestLocal, AThousandPipedLinesGiveAThousandResultsInOrder) {
  std::string input;
  std::string want;
  for (int i = 1; i <= 1000; ++i) {
    if (i % 100 == 0) {
      input += "move " + std::to_string(i) + " x\n";
      want += "{\"error\":\"y must be a number\",\"ok\":false}\n";
    } else {
      input += "move " + std::to_string(i) + " " + std::to_string(-i) + "\n";
      want += "{\"ok\":true}\n";
    }
  }
  // The last line ends with a carriage return and line end, and one more without a line end.
  input += "move 1001 -1001\r\nmove 1002 -1002";
  want += "{\"ok\":true}\n{\"ok\":true}\n";
  // A file is read on a thread of its own, a pipe by the runtime.
  for (bool piped : {false, true}) {
    SCOPED_TRACE(piped ? "pipe" : "file");
    desktop_.reset_seen();
    Ran ran = scratch_.kest({local(), "local"}, input, {}, 120, piped);
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.out, want);
    auto seen = desktop_.seen();
    ASSERT_EQ(seen.inputs.size(), 992u);
    EXPECT_EQ(json::to_string(seen.inputs.front()), R"({"type":"move","x":1,"y":-1})");
    EXPECT_EQ(json::to_string(seen.inputs.back()), R"({"type":"move","x":1002,"y":-1002})");
  }
}

TEST_F(KestLocal, AnInvalidInputLineEndsLineModeWithAnError) {
  for (bool piped : {false, true}) {
    SCOPED_TRACE(piped ? "pipe" : "file");
    Ran ran = scratch_.kest({local(), "local"}, "status\n\xff\xfe\nstatus\n", {}, 60, piped);
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(std::count(ran.out.begin(), ran.out.end(), '\n'), 1);
    EXPECT_EQ(ran.err, "Error: stream did not contain valid UTF-8\n");
  }
}

}  // namespace
}  // namespace vornalith::kest

namespace vornalith::kest {
namespace {

TEST(KestLogs, ExportPrintsThePathWritten) {
  testing::Scratch scratch;
  testing::Ran named = scratch.kest({"logs", "out.zip"});
  EXPECT_EQ(named.status, 0) << named.err;
  EXPECT_EQ(named.out, "out.zip\n");
  EXPECT_TRUE(std::filesystem::exists(scratch.dir() / "out.zip"));
  testing::Ran chosen = scratch.kest({"logs"});
  EXPECT_EQ(chosen.status, 0) << chosen.err;
  ASSERT_FALSE(chosen.out.empty());
  EXPECT_TRUE(std::filesystem::exists(scratch.dir() / chosen.out.substr(0, chosen.out.size() - 1)));
}

}  // namespace
}  // namespace vornalith::kest
