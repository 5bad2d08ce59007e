// Our reader and writer against an independent implementation: Python's json module writes a
// generated corpus, we read each document and write it again, and the bytes must be what
// crosscheck.py says (json.dumps's own output, floats laid out by our rule from Python's shortest
// digits). Skipped when python3 is missing.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "proto/json/codec.hpp"
#include "proto/tests/source_folder.hpp"

namespace vornalith::json {
namespace {

constexpr int kDocuments = 2000;

TEST(CrossCheck, PythonJsonModule) {
  if (std::system("python3 -c '' >/dev/null 2>&1") != 0) GTEST_SKIP() << "no python3";
  auto script = test_files::source_folder(__FILE__) / "crosscheck.py";
  std::string command =
      "python3 '" + script.string() + "' " + std::to_string(kDocuments) + " 20261217";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string all;
  char buf[65536];
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;)
    all.append(buf, n);
  ASSERT_EQ(pclose(pipe), 0);

  int checked = 0;
  std::size_t at = 0;
  while (at < all.size()) {
    std::size_t end = all.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    std::string_view line(all.data() + at, end - at);
    at = end + 1;
    std::size_t tab = line.find('\t');
    ASSERT_NE(tab, std::string_view::npos);
    std::string_view given = line.substr(0, tab), expected = line.substr(tab + 1);
    auto value = parse(given);
    ASSERT_TRUE(value) << given << ": " << value.error().text();
    std::string ours = value->to_string();
    ASSERT_EQ(ours, expected) << "from " << given;
    // What we wrote reads back to the same value.
    auto again = parse(ours);
    ASSERT_TRUE(again) << ours;
    ASSERT_EQ(again->to_string(), ours);
    ++checked;
  }
  EXPECT_EQ(checked, kDocuments);
}

}  // namespace
}  // namespace vornalith::json
