#include "kest/config.hpp"

#include <sys/stat.h>

#include <fstream>
#include <map>

#include <gtest/gtest.h>

namespace vornalith::kest {
namespace {

namespace fs = std::filesystem;

class KestConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kest-config-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    vars_["XDG_CONFIG_HOME"] = dir_.string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  Environment environment() {
    return [this](std::string_view name) -> std::optional<std::string> {
      auto found = vars_.find(std::string(name));
      if (found == vars_.end()) return std::nullopt;
      return found->second;
    };
  }
  fs::path folder() const { return dir_ / "vornalith"; }
  void write_file(const std::string& text) {
    fs::create_directories(folder());
    std::ofstream(folder() / "kest.toml") << text;
  }
  Result<Source> source() { return desktops(std::nullopt, environment()); }

  fs::path dir_;
  std::map<std::string, std::string> vars_;
};

TEST_F(KestConfig, SaveWritesAPrivateFileAtomicallyAndReadsBack) {
  Config config{"https://c.example/", "vt_1_secret\"\\x"};
  ASSERT_FALSE(save(config, folder()));
  struct stat info {};
  ASSERT_EQ(::stat((folder() / "kest.toml").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  auto back = source();
  ASSERT_TRUE(back.ok()) << back.error().joined();
  EXPECT_EQ(std::get<CloudSource>(back.value()), (CloudSource{config.cloud, config.token}));

  // An older file with a wider mode is replaced, not rewritten in place: the new one is 0600.
  ::chmod((folder() / "kest.toml").c_str(), 0644);
  ASSERT_FALSE(save(Config{"https://d", "t2"}, folder()));
  ASSERT_EQ(::stat((folder() / "kest.toml").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(folder()), fs::directory_iterator()), 1);
  EXPECT_EQ(to_toml(Config{"https://d", "t2"}), "cloud = \"https://d\"\ntoken = \"t2\"\n");
}

TEST_F(KestConfig, SourcesFromFileEnvironmentAndLocal) {
  const std::string not_signed_in =
      "not signed in; run `kest pair <code> --cloud <url>` or `kest login --cloud <url>`";
  struct Case {
    std::string name;
    std::optional<std::string> file;
    std::map<std::string, std::string> vars;
    std::variant<CloudSource, std::string> want;
  };
  const std::string saved = "cloud = \"https://a/\"\ntoken = \"saved\"\n";
  const Case cases[] = {
      {"nothing", std::nullopt, {}, not_signed_in},
      {"token only", std::nullopt, {{"VORNALITH_TOKEN", "t"}}, CloudSource{"", "t"}},
      {"saved", saved, {}, CloudSource{"https://a/", "saved"}},
      {"same cloud without slash", saved, {{"VORNALITH_CLOUD", "https://a"}},
       CloudSource{"https://a", "saved"}},
      {"other cloud", saved, {{"VORNALITH_CLOUD", "https://b"}},
       std::string("the saved sign-in is for https://a/, not https://b; set VORNALITH_TOKEN to a "
                   "token of https://b along with VORNALITH_CLOUD")},
      {"other cloud with token", saved, {{"VORNALITH_CLOUD", "https://b"}, {"VORNALITH_TOKEN", "x"}},
       CloudSource{"https://b", "x"}},
      {"empty token hides saved", saved, {{"VORNALITH_TOKEN", ""}}, not_signed_in},
      {"cloud without any token", std::nullopt, {{"VORNALITH_CLOUD", "https://b"}}, not_signed_in},
      {"extra key", "cloud = \"c\"\ntoken = \"t\"\nother = 1\n", {}, CloudSource{"c", "t"}},
      {"missing token", "cloud = \"c\"\n", {}, std::string("missing field `token`")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder());
    if (c.file) write_file(*c.file);
    vars_ = c.vars;
    vars_["XDG_CONFIG_HOME"] = dir_.string();
    auto got = source();
    if (auto* want = std::get_if<CloudSource>(&c.want)) {
      ASSERT_TRUE(got.ok()) << got.error().joined();
      EXPECT_EQ(std::get<CloudSource>(got.value()), *want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().joined(), std::get<std::string>(c.want));
    }
  }

  auto local = desktops(fs::path(), environment());
  ASSERT_TRUE(local.ok());
  EXPECT_EQ(std::get<LocalSource>(local.value()).config, folder() / "client.toml");
  auto relative = desktops(fs::path("relative/client.toml"), environment());
  EXPECT_EQ(std::get<LocalSource>(relative.value()).config, fs::path("relative/client.toml"));
  // A repeated key is refused.
  EXPECT_FALSE(from_toml("cloud = \"a\"\ncloud = \"b\"\ntoken = \"t\"\n").ok());
}

}  // namespace
}  // namespace vornalith::kest
