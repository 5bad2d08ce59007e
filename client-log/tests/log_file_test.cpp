#include "client-log/log_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <thread>

#include "client-log/record.hpp"
#include "client-log/system.hpp"
#include "client-log/tests/support.hpp"

namespace vornalith::client_log {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  ~ScopedEnv() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(LogFile, Directory) {
  {
    ScopedEnv state("XDG_STATE_HOME", ""), home("HOME", "/home/u");
    EXPECT_EQ(file::directory("Vornalith"), fs::path("/home/u/.local/state/vornalith/logs"));
  }
  {
    ScopedEnv state("XDG_STATE_HOME", "/s"), home("HOME", "/home/u");
    EXPECT_EQ(file::directory("vornalith"), fs::path("/s/vornalith/logs"));
  }
  {
    ScopedEnv state("XDG_STATE_HOME", nullptr), home("HOME", nullptr);
    EXPECT_EQ(file::directory("vornalith"), std::nullopt);
  }
}

TEST(LogFile, GenerationNames) {
  EXPECT_EQ(file::rotated("/d/desktop.jsonl", 1), fs::path("/d/desktop.1.jsonl"));
  EXPECT_EQ(file::rotated("/d/a.b.jsonl", 2), fs::path("/d/a.b.2.jsonl"));
  EXPECT_EQ(file::rotated("/d/notes", 1), fs::path("/d/notes.1"));
  EXPECT_EQ(file::rotated("/d/.hidden", 1), fs::path("/d/.hidden.1"));
}

TEST(LogFile, CreatesPrivateFilesAndRotatesPastOneMebibyte) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "state/vornalith/logs";
  auto log = LogFile::open(dir / "desktop.jsonl");
  ASSERT_TRUE(log);
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir / "desktop.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A first line longer than the limit goes into the empty file as it is.
  const std::string huge(file::kRotateBytes + 10, 'h');
  log->append(huge);
  EXPECT_EQ(fs::file_size(dir / "desktop.jsonl"), huge.size());
  ASSERT_EQ(::stat((dir / "desktop.jsonl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The next line rotates it; the file then fills up to exactly the limit.
  log->append(std::string(1'048'000, 'a'));
  EXPECT_EQ(fs::file_size(dir / "desktop.1.jsonl"), huge.size());
  log->append(std::string(576, 'b'));
  EXPECT_EQ(fs::file_size(dir / "desktop.jsonl"), file::kRotateBytes);
  EXPECT_FALSE(fs::exists(dir / "desktop.2.jsonl"));

  // One byte more rotates again; the oldest generation is replaced.
  log->append("c");
  EXPECT_EQ(read_file(dir / "desktop.jsonl"), "c");
  EXPECT_EQ(fs::file_size(dir / "desktop.1.jsonl"), file::kRotateBytes);
  EXPECT_EQ(fs::file_size(dir / "desktop.2.jsonl"), huge.size());
  log->append("d");
  log->append(std::string(file::kRotateBytes, 'e'));
  EXPECT_EQ(read_file(dir / "desktop.2.jsonl").substr(0, 3), "aaa");
  EXPECT_EQ(read_file(dir / "desktop.1.jsonl"), "cd");
}

TEST(LogFile, ThreadsOfOneProcessNeverInterleave) {
  TempDir tmp;
  auto log = LogFile::open(tmp.path() / "t.jsonl");
  ASSERT_TRUE(log);
  constexpr int kThreads = 4;
  constexpr int kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      const std::string line = std::string(300, static_cast<char>('a' + t)) + "\n";
      for (int i = 0; i < kLines; ++i)
        log->append(line);
    });
  for (auto& t : threads)
    t.join();
  const auto lines = testing::lines_of(read_file(tmp.path() / "t.jsonl"));
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  for (const auto& line : lines)
    EXPECT_EQ(line, std::string(300, line[0]));
}

TEST(LogFile, NoFileWhereTheDirectoryCannotBeMade) {
  TempDir tmp;
  std::ofstream(tmp.path() / "blocker") << "x";
  EXPECT_FALSE(LogFile::open(tmp.path() / "blocker/logs/desktop.jsonl"));
}

// Lines holding everything that needs escaping or repair are still JSON to another parser.
TEST(LogFile, EveryLineParsesWithPython) {
  TempDir tmp;
  auto log = LogFile::open(tmp.path() / "x.jsonl");
  ASSERT_TRUE(log);
  std::string controls;
  for (int c = 0; c < 0x20; ++c)
    controls += static_cast<char>(c);
  const std::string nasty[] = {controls,
                               "\"\\/\x7F",
                               "bad \xFF\xFE utf8 \xC3",
                               "\xED\xA0\x80",
                               "caf\xC3\xA9 \xF0\x9F\x98\x80",
                               std::string(5000, '\\'),
                               "[CONVEX Q(a)] x\n  Value: y",
                               "\xE2\x80\xA8\xE2\x80\xA9"};
  for (const auto& s : nasty) {
    Value::Object fields{{"s", s},
                         {s, 1},
                         {"a", Value(Value::Array{s, 1.5, -0.0, 1e300, nullptr})},
                         {"error", object({{"message", s}, {"name", s}, {"code", s}})}};
    log->append(record::record(kCritical, s, s, s, std::move(fields), s, s).line);
  }
  EXPECT_TRUE(testing::python_parses_lines(tmp.path() / "x.jsonl"));
}

TEST(Startup, Fields) {
  EXPECT_EQ(detail::pretty_name("NAME=x\r\nPRETTY_NAME=\"Example Linux 1.0\"\r\nPRETTY_NAME=no"),
            "Example Linux 1.0");
  EXPECT_EQ(detail::pretty_name("PRETTY_NAME='Single'"), "'Single'");
  EXPECT_EQ(detail::pretty_name("PRETTY_NAME=\"\"a\"\"\n"), "a");
  EXPECT_EQ(detail::pretty_name("NAME=x"), std::nullopt);

  TempDir tmp;
  std::ofstream(tmp.path() / "product_name") << "  Desk 7\n";
  EXPECT_EQ(detail::trimmed_file(tmp.path() / "product_name"), "Desk 7");
  EXPECT_EQ(detail::trimmed_file(tmp.path() / "missing"), std::nullopt);

  {
    ScopedEnv language("LANGUAGE", ""), all("LC_ALL", nullptr), messages("LC_MESSAGES", nullptr),
        lang("LANG", "en_US.UTF-8");
    EXPECT_EQ(detail::locale_tag(), "en-US");
  }
  {
    ScopedEnv language("LANGUAGE", "de_CH:fr"), lang("LANG", "en_US.UTF-8");
    EXPECT_EQ(detail::locale_tag(), "de-CH");
  }
  {
    ScopedEnv language("LANGUAGE", nullptr), all("LC_ALL", nullptr),
        messages("LC_MESSAGES", nullptr), lang("LANG", nullptr);
    EXPECT_EQ(detail::locale_tag(), std::nullopt);
  }

  const auto plain = system::startup("vornalith", "0.4.10");
  EXPECT_FALSE(plain.contains("commit"));
  EXPECT_EQ(plain.at("product"), Value("vornalith"));
  EXPECT_EQ(plain.at("platform"), Value("linux"));
  EXPECT_EQ(plain.at("pid"), Value(static_cast<std::int64_t>(getpid())));
  EXPECT_EQ(system::startup("v", "0.4.10+abc").at("commit"), Value("abc"));
  EXPECT_EQ(system::startup("v", "0.4.10+").at("commit"), Value(""));
}

}  // namespace
}  // namespace vornalith::client_log
