#include "proto/json/writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vornalith::json {
namespace {

TEST(Writer, FloatLayout) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {3.0, "3.0"},
      {2.5, "2.5"},
      {-2.5, "-2.5"},
      {123.456, "123.456"},
      {100.0, "100.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.000012, "0.000012"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {0.1, "0.1"},
      {1.0 / 3.0, "0.3333333333333333"},
      {123456789012345.6, "123456789012345.6"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {-1e20, "-1e+20"},
      {18446744073709551616.0, "1.8446744073709552e+19"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
      {std::nan(""), "null"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(format_f64(c.value), c.text) << c.text;
}

TEST(Writer, StringEscaping) {
  struct Case {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"\t\x01\xC3\xA9/", "\"\\t\\u0001\xC3\xA9/\""},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\f\n\r\x1F\x7F", "\"\\b\\f\\n\\r\\u001f\x7F\""},
      {std::string_view("\0", 1), R"("\u0000")"},
      // Invalid UTF-8 is replaced, one U+FFFD per maximal invalid subpart.
      {"a\xFFz", "\"a\xEF\xBF\xBDz\""},
      {"\xE2\x82", "\"\xEF\xBF\xBD\""},
      {"\xE2\x82z", "\"\xEF\xBF\xBDz\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // an encoded surrogate
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                  // overlong
      {"\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
  };
  for (const auto& c : cases) {
    std::string out;
    append_string(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

TEST(Writer, CompactDocument) {
  std::string out = "prefix:";
  Writer w(out);
  w.begin_object();
  w.key("a");
  w.u64(18446744073709551615u);
  w.key("b");
  w.begin_array();
  w.i64(-9223372036854775807 - 1);
  w.boolean(true);
  w.null();
  w.begin_object();
  w.end_object();
  w.begin_array();
  w.end_array();
  w.f64(1.0);
  w.end_array();
  w.key("c");
  w.string("x");
  w.end_object();
  EXPECT_EQ(
      out,
      R"(prefix:{"a":18446744073709551615,"b":[-9223372036854775808,true,null,{},[],1.0],"c":"x"})");
}

}  // namespace
}  // namespace vornalith::json
