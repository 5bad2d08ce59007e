#include "proto/toml_string.hpp"

#include <string>

#include <gtest/gtest.h>
#include <toml++/toml.h>

namespace vornalith {
namespace {

// Every written string must read back as the same text, and each escape must be the one TOML
// defines for that byte.
TEST(TomlString, EscapesWhatTomlRequiresAndReadsBack) {
  struct Case {
    std::string text;
    std::string written;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"https://cloud.example/", R"("https://cloud.example/")"},
      {R"(say "hi" \ bye)", R"("say \"hi\" \\ bye")"},
      {"a\nb\tc\rd", R"("a\nb\tc\rd")"},
      {std::string("nul\0bell\a", 9) + "\x1f\x7f", R"("nul\u0000bell\u0007\u001F\u007F")"},
      {"pc-\xc3\xa9t\xc3\xa9 \xf0\x9f\x96\xa5", "\"pc-\xc3\xa9t\xc3\xa9 \xf0\x9f\x96\xa5\""},
  };
  for (const Case& c : cases) {
    std::string out = "v = ";
    append_toml_string(out, c.text);
    EXPECT_EQ(out.substr(4), c.written) << c.written;
    const toml::table table = toml::parse(out);
    EXPECT_EQ(table["v"].value<std::string>(), c.text) << c.written;
  }
}

}  // namespace
}  // namespace vornalith
