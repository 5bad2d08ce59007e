#include "client/config.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "client/tests/support.hpp"

namespace vornalith::client {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

Config defaults_with(void (*change)(Config&)) {
  Config c = Config::defaults();
  change(c);
  return c;
}

TEST(ConfigFile, LoadsWhatTheFileHolds) {
  struct Case {
    std::string text;
    Config expected;
  } cases[] = {
      {"", Config::defaults()},
      {"token = \"vlt_x\"\n", defaults_with([](Config& c) { c.token = "vlt_x"; })},
      {"name = \"\"\n", defaults_with([](Config& c) { c.name = ""; })},
      {"[video]\nquality = 50\n", defaults_with([](Config& c) { c.video.quality = 50; })},
      {"[video]\nquality = 150\n", defaults_with([](Config& c) { c.video.quality = 150; })},
      {"[video]\nscale = 1\n", defaults_with([](Config& c) { c.video.scale = 1.0; })},
      {"video = { fps = 30, relay = true }\n", defaults_with([](Config& c) {
         c.video.fps = 30;
         c.video.relay = true;
       })},
      {"[video]\ncodec = \"h264\"\nlimit_fps = 30\n", defaults_with([](Config& c) {
         c.video.codec = Codec::kH264;
         c.video.limit_fps = 30;
       })},
      {"agent_cursor = \"cartoon\"\ncontrol = false\nshell = false\nopenh264 = false\n",
       defaults_with([](Config& c) {
         c.agent_cursor = bridge::AgentCursor::cartoon;
         c.control = false;
         c.shell = false;
         c.openh264 = false;
       })},
  };
  TempDir dir;
  auto path = dir.path() / "client.toml";
  for (const auto& c : cases) {
    write_file(path, c.text);
    auto loaded = Config::load(path);
    ASSERT_TRUE(loaded.ok()) << c.text << loaded.error().joined();
    EXPECT_EQ(loaded.value(), c.expected) << c.text;
  }
}

TEST(ConfigFile, MissingFileGivesTheDefaultsAndStaysMissing) {
  TempDir dir;
  auto path = dir.path() / "client.toml";
  auto loaded = Config::load(path);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded.value(), Config::defaults());
  EXPECT_EQ(loaded.value().name, config::host_name());
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(ConfigFile, RefusesABadFileNamingTheLine) {
  struct Case {
    std::string text;
    std::string context_suffix;
    std::string cause;
  } cases[] = {
      {"cloud = \"x\"\n\nfrobs = 1\n", ", line 3",
       "unknown field `frobs`, expected one of `cloud`, `token`, `name`, `control`, `shell`, "
       "`openh264`, `agent_cursor`, `release_host`, `video`"},
      {"[video]\nquality = 1\n\nbogus = true\n", ", line 4",
       "unknown field `bogus`, expected one of `quality`, `max_bitrate`, `fps`, `scale`, "
       "`encoder_options`, `limit_bitrate`, `codec`, `relay`, `limit_fps`"},
      {"[video]\nquality = -1\n", ", line 2", "invalid value: integer `-1`, expected u32"},
      {"[video]\nfps = 4294967296\n", ", line 2",
       "invalid value: integer `4294967296`, expected u32"},
      {"control = \"yes\"\n", ", line 1", "invalid type: string \"yes\", expected a boolean"},
      {"video = 3\n", ", line 1", "invalid type: integer `3`, expected struct VideoConfig"},
      {"[video]\ncodec = \"H264\"\n", ", line 2",
       "unknown variant `H264`, expected one of `av1`, `h265`, `h264`"},
      {"[video]\ncodec = 2\n", ", line 2", "wanted string or table"},
      {"agent_cursor = \"fancy\"\n", ", line 1",
       "unknown variant `fancy`, expected `retro` or `cartoon`"},
      {"cloud = \"a\"\nname = \n", ", line 2", ""},
  };
  TempDir dir;
  auto path = dir.path() / "client.toml";
  for (const auto& c : cases) {
    write_file(path, c.text);
    auto loaded = Config::load(path);
    ASSERT_FALSE(loaded.ok()) << c.text;
    EXPECT_EQ(loaded.error().message(), "read " + path.string() + c.context_suffix) << c.text;
    ASSERT_EQ(loaded.error().causes().size(), 1u) << c.text;
    if (!c.cause.empty()) {
      EXPECT_EQ(loaded.error().causes()[0], c.cause) << c.text;
    }
  }
}

TEST(ConfigFile, RefusesWhatCannotBeRead) {
  TempDir dir;
  auto folder = dir.path() / "client.toml";
  std::filesystem::create_directories(folder);
  auto loaded = Config::load(folder);
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().message(), "read " + folder.string());

  auto binary = dir.path() / "binary.toml";
  write_file(binary, "name = \"\xff\"\n");
  auto bad = Config::load(binary);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "read " + binary.string());
}

TEST(ConfigFile, SavesEveryKeyInOrderWithOwnerOnlyMode) {
  TempDir dir;
  auto path = dir.path() / "new" / "deeper" / "client.toml";
  Config c = Config::defaults();
  c.cloud = "https://cloud.example";
  c.token = "vlt_abc";
  c.name = "office \"pc\"";
  ASSERT_FALSE(c.save(path).has_value());
  EXPECT_EQ(read_file(path),
            "cloud = \"https://cloud.example\"\n"
            "token = \"vlt_abc\"\n"
            "name = \"office \\\"pc\\\"\"\n"
            "control = true\n"
            "shell = true\n"
            "openh264 = true\n"
            "agent_cursor = \"retro\"\n"
            "\n"
            "[video]\n"
            "quality = 70\n"
            "max_bitrate = 20000000\n"
            "fps = 0\n"
            "scale = 1.0\n"
            "encoder_options = \"\"\n"
            "limit_bitrate = 100000000\n"
            "relay = false\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto back = Config::load(path);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value(), c);
}

TEST(ConfigFile, RoundTripsAwkwardValues) {
  TempDir dir;
  auto path = dir.path() / "client.toml";
  Config c = Config::defaults();
  c.name = std::string("tab\there \\ new\nline \x01 \x7f ünï");
  c.video.scale = 0.1;
  c.video.codec = Codec::kAv1;
  ASSERT_FALSE(c.save(path).has_value());
  auto back = Config::load(path);
  ASSERT_TRUE(back.ok()) << back.error().joined() << read_file(path);
  EXPECT_EQ(back.value().name, c.name);
  EXPECT_EQ(back.value().video.codec, Codec::kAv1);
  EXPECT_EQ(back.value().video.scale, 0.1);
}

TEST(ConfigFile, RefusesToWriteANumberTomlCannotHold) {
  // TOML integers are signed 64-bit: a larger bitrate would make a file that no longer loads.
  TempDir dir;
  auto path = dir.path() / "client.toml";
  write_file(path, "name = \"before\"\n");
  Config c = Config::defaults();
  c.video.limit_bitrate = 9223372036854775808ull;
  auto error = c.save(path);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->message(), "limit_bitrate: 9223372036854775808 is too large for a TOML integer");
  EXPECT_EQ(read_file(path), "name = \"before\"\n");
  c.video.limit_bitrate = 9223372036854775807ull;
  ASSERT_FALSE(c.save(path).has_value());
  EXPECT_EQ(Config::load(path).value().video.limit_bitrate, 9223372036854775807ull);
}

TEST(ConfigFile, SaveReplacesAtomicallyAndDropsWhatItDoesNotWrite) {
  TempDir dir;
  auto path = dir.path() / "client.toml";
  write_file(path, "# a comment\n[video]\nlimit_fps = 30\n");
  ::chmod(path.c_str(), 0644);
  // A temporary file left by an earlier process of this id is cleared first.
  auto leftover = dir.path() / ("client.toml." + std::to_string(getpid()));
  write_file(leftover, "junk");
  auto loaded = Config::load(path);
  ASSERT_TRUE(loaded.ok());
  ASSERT_FALSE(loaded.value().save(path).has_value());
  std::string text = read_file(path);
  EXPECT_EQ(text.find("limit_fps"), std::string::npos);
  EXPECT_EQ(text.find("comment"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(leftover));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(ConfigFile, FailedSaveLeavesNothingBehind) {
  TempDir dir;
  auto folder = dir.path() / "client.toml";
  std::filesystem::create_directories(folder / "inside");
  auto error = Config::defaults().save(folder);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->message(), "write " + folder.string());
  for (auto& entry : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_EQ(entry.path(), folder) << "left behind: " << entry.path();
  }

  auto root = Config::defaults().save("/");
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(root->message(), "config path has no directory");
  auto empty = Config::defaults().save("");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->message(), "config path has no directory");
}

TEST(ConfigFile, DefaultPathFollowsTheUserDirectories) {
  testing::Env env;
  env.set("XDG_CONFIG_HOME", "/xdg");
  env.set("HOME", "/home/someone");
  EXPECT_EQ(config::default_path(), "/xdg/vornalith/client.toml");
  env.set("XDG_CONFIG_HOME", "relative");
  EXPECT_EQ(config::default_path(), "/home/someone/.config/vornalith/client.toml");
  env.set("XDG_CONFIG_HOME", std::nullopt);
  EXPECT_EQ(config::default_path(), "/home/someone/.config/vornalith/client.toml");
}

}  // namespace
}  // namespace vornalith::client
