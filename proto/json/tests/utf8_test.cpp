#include "proto/json/utf8.hpp"

#include <gtest/gtest.h>

namespace vornalith::utf8 {
namespace {

constexpr std::string_view kFffd = "\xEF\xBF\xBD";

// One U+FFFD per maximal ill-formed subpart, and the place where each sequence breaks.
TEST(Utf8, RepairsByMaximalSubparts) {
  struct Case {
    std::string_view in;
    std::string out;
    std::size_t broken_at;  // of the sequence at 0
  } cases[] = {
      {"a\xC3\xA9", "a\xC3\xA9", 0},
      {"\xFF"
       "a",
       std::string(kFffd) + "a", 0},
      {"\xC0\xAF", std::string(kFffd) + std::string(kFffd), 0},  // overlong: no valid lead
      {"\xE0\x80\xAF", std::string(kFffd) + std::string(kFffd) + std::string(kFffd), 1},
      {"\xED\xA0\x80", std::string(kFffd) + std::string(kFffd) + std::string(kFffd), 1},
      {"\xF4\x90\x80\x80",
       std::string(kFffd) + std::string(kFffd) + std::string(kFffd) + std::string(kFffd), 1},
      {"\xE2\x82"
       "a",
       std::string(kFffd) + "a", 2},
      {"\xF0\x9F\x98", std::string(kFffd), 3},  // the text ends inside the sequence
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lossy(c.in), c.out) << testing::PrintToString(std::string(c.in));
    EXPECT_EQ(valid(c.in), lossy(c.in) == c.in);
    if (static_cast<unsigned char>(c.in[0]) >= 0x80 && sequence(c.in, 0).length == 0) {
      EXPECT_EQ(sequence(c.in, 0).broken_at, c.broken_at) << testing::PrintToString(c.in);
    }
  }
}

}  // namespace
}  // namespace vornalith::utf8
