// The real `kest` recording the media of a real WebRTC sender: aiortc plays a desktop on the local
// socket protocol and sends H.264 and Opus; the Matroska file that `record` and `stop` leave must
// be one that ffprobe reads with those codecs, the desktop's video size and the reported length.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>

#include "kest/tests/program_support.hpp"
#include "peer/local_client.hpp"
#include "proto/tests/source_folder.hpp"

namespace vornalith::kest {
namespace {

using testing::LineSession;
using testing::Scratch;

// How long the test waits for the file to be opened by the first keyframe, and records after it.
constexpr std::chrono::seconds kOpenLimit{20};
constexpr std::chrono::seconds kRecordFor{2};

class AiortcDesktop {
 public:
  explicit AiortcDesktop(const std::filesystem::path& socket) {
    std::string script =
        (test_files::source_folder(__FILE__) / "aiortc_media_desktop.py").string();
    std::vector<std::string> words = {"/usr/bin/python3", script, "--socket", socket.string()};
    std::vector<char*> argv;
    for (auto& w : words)
      argv.push_back(w.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  ~AiortcDesktop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  AiortcDesktop(const AiortcDesktop&) = delete;
  AiortcDesktop& operator=(const AiortcDesktop&) = delete;

  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// ffprobe's "key=value" lines for the file's streams and format, in order.
std::vector<std::pair<std::string, std::string>> probe_lines(const std::filesystem::path& file) {
  std::string line = "ffprobe -v error -show_entries stream=codec_name,width,height "
                     "-show_entries format=duration -of default=noprint_wrappers=1 " +
                     testing::shell_quote(file.string());
  std::vector<std::pair<std::string, std::string>> entries;
  std::FILE* pipe = ::popen(line.c_str(), "r");
  if (pipe == nullptr) return entries;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
    std::string text(buffer);
    while (!text.empty() && text.back() == '\n')
      text.pop_back();
    auto equals = text.find('=');
    if (equals != std::string::npos) entries.emplace_back(text.substr(0, equals), text.substr(equals + 1));
  }
  ::pclose(pipe);
  return entries;
}

double number_after(const std::string& text, const std::string& key) {
  auto at = text.find(key);
  if (at == std::string::npos) return -1;
  return std::strtod(text.c_str() + at + key.size(), nullptr);
}

TEST(KestRecording, RecordsTheH264AndOpusOfAnAiortcDesktop) {
  Scratch scratch;
  auto config = scratch.dir() / "service" / "client.toml";
  std::filesystem::create_directories(config.parent_path());
  auto socket = peer::local::endpoint(config);
  AiortcDesktop desktop(socket);
  ASSERT_TRUE(desktop.started());
  for (int i = 0; i < 100 && !std::filesystem::exists(socket); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(std::filesystem::exists(socket)) << "the aiortc desktop did not listen";

  LineSession kest(scratch, {"--local=" + config.string(), "local"});
  ASSERT_EQ(kest.ask("record out.mkv"), "{\"ok\":true}");
  auto file = scratch.dir() / "out.mkv";
  // The file stays as `record` created it (empty) until the first keyframe opens it.
  auto until = std::chrono::steady_clock::now() + kOpenLimit;
  while (std::filesystem::file_size(file) == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_GT(std::filesystem::file_size(file), 0u) << "no keyframe opened the recording";
  std::this_thread::sleep_for(kRecordFor);

  std::string status = kest.ask("status");
  EXPECT_NE(status.find("\"height\":240"), std::string::npos) << status;
  EXPECT_NE(status.find("\"width\":320"), std::string::npos) << status;
  std::string stopped = kest.ask("stop");
  EXPECT_EQ(stopped.find("{\"codec\":\"h264\",\"ok\":true,\"path\":\"out.mkv\",\"seconds\":"), 0u)
      << stopped;
  double seconds = number_after(stopped, "\"seconds\":");
  EXPECT_GE(seconds, 1.5) << stopped;
  EXPECT_EQ(kest.ask("stop"), "{\"error\":\"not recording\",\"ok\":false}");
  EXPECT_EQ(kest.finish(), 0) << testing::slurp(scratch.dir() / "stderr");

  // Video first, at the desktop's size, then the audio; the length is what `stop` reported.
  auto entries = probe_lines(file);
  std::vector<std::pair<std::string, std::string>> streams;
  std::map<std::string, std::string> format;
  for (auto& [key, value] : entries) {
    if (key == "duration") {
      format[key] = value;
    } else {
      streams.emplace_back(key, value);
    }
  }
  std::vector<std::pair<std::string, std::string>> expected = {
      {"codec_name", "h264"}, {"width", "320"}, {"height", "240"}, {"codec_name", "opus"}};
  EXPECT_EQ(streams, expected);
  ASSERT_TRUE(format.count("duration")) << "ffprobe read no length";
  EXPECT_NEAR(std::strtod(format["duration"].c_str(), nullptr), seconds, 0.5);
}

// The frames ffprobe decodes from the file's video stream; -1 when it reads none.
long video_frames(const std::filesystem::path& file) {
  std::string line =
      "ffprobe -v error -count_frames -select_streams v:0 -show_entries "
      "stream=nb_read_frames -of default=noprint_wrappers=1:nokey=1 " +
      testing::shell_quote(file.string());
  std::string text;
  std::FILE* pipe = ::popen(line.c_str(), "r");
  if (pipe == nullptr) return -1;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr)
    text += buffer;
  ::pclose(pipe);
  if (text.empty() || text[0] < '0' || text[0] > '9') return -1;
  return std::strtol(text.c_str(), nullptr, 10);
}

// `record` empties a file that is already there; input that ends while the recording runs
// completes the file, which then plays with its frames, and the program ends with status 0.
TEST(KestRecording, TheEndOfInputFinishesARecordingOverAnExistingFile) {
  Scratch scratch;
  auto config = scratch.dir() / "service" / "client.toml";
  std::filesystem::create_directories(config.parent_path());
  auto socket = peer::local::endpoint(config);
  AiortcDesktop desktop(socket);
  ASSERT_TRUE(desktop.started());
  for (int i = 0; i < 100 && !std::filesystem::exists(socket); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(std::filesystem::exists(socket)) << "the aiortc desktop did not listen";

  auto file = scratch.dir() / "out.mkv";
  {
    std::ofstream old(file, std::ios::binary);
    old << std::string(100'000, 'x');
  }
  LineSession kest(scratch, {"--local=" + config.string(), "local"});
  ASSERT_EQ(kest.ask("record out.mkv"), "{\"ok\":true}");
  EXPECT_LT(std::filesystem::file_size(file), 100'000u) << "the old file was not emptied";
  auto until = std::chrono::steady_clock::now() + kOpenLimit;
  while (std::filesystem::file_size(file) == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_GT(std::filesystem::file_size(file), 0u) << "no keyframe opened the recording";
  std::this_thread::sleep_for(kRecordFor);

  EXPECT_EQ(kest.finish(), 0) << testing::slurp(scratch.dir() / "stderr");
  std::string content = testing::slurp(file);
  EXPECT_EQ(content.find(std::string(64, 'x')), std::string::npos) << "old bytes are left";
  EXPECT_GT(video_frames(file), 10) << "ffprobe decodes no video from the file";
  auto entries = probe_lines(file);
  bool has_length = false;
  for (auto& [key, value] : entries)
    has_length = has_length || (key == "duration" && std::strtod(value.c_str(), nullptr) >= 1.5);
  EXPECT_TRUE(has_length) << "the file tells no length of the recording";
}

}  // namespace
}  // namespace vornalith::kest
