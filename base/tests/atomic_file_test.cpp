#include "base/atomic_file.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace vornalith::base {
namespace {

namespace fs = std::filesystem;

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("base-atomic-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string read(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Every name in the folder: a failed or abandoned write leaves no new file behind.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir_))
      out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir_;
};

TEST_F(AtomicFileTest, ReplacesWithModeOrKeepsWhatIsThere) {
  const fs::path path = dir_ / "file";
  ASSERT_TRUE(write_file_atomically(path, "old", {.mode = 0640}).ok());
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777 & ~0022u, 0640u & ~0022u);

  ASSERT_TRUE(write_file_atomically(path, "new").ok());
  EXPECT_EQ(read(path), "new");

  auto kept = write_file_atomically(path, "other", {.existing = Existing::kKeep});
  ASSERT_FALSE(kept.ok());
  EXPECT_EQ(kept.error().os_code(), EEXIST);
  EXPECT_EQ(read(path), "new");
  EXPECT_EQ(names(), std::vector<std::string>{"file"});
}

TEST_F(AtomicFileTest, FailureOrAbandonLeavesNothing) {
  auto missing = write_file_atomically(dir_ / "no" / "file", "x");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().os_code(), ENOENT);

  ASSERT_TRUE(write_file_atomically(dir_ / "a" / "b", "x", {.make_folders = true}).ok());
  EXPECT_EQ(read(dir_ / "a" / "b"), "x");

  {
    auto file = AtomicFile::create(dir_ / "c");
    ASSERT_TRUE(file.ok());
    ASSERT_TRUE(file.value().write("partial").ok());
  }
  EXPECT_EQ(names(), std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace vornalith::base
