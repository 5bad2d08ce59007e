#include "peer/http_fields.hpp"

#include <gtest/gtest.h>

namespace vornalith::peer::http_fields {
namespace {

TEST(HttpFields, HeadLinesAsTheHeaderCallbackSeesThem) {
  using Kind = HeadLine::Kind;
  const struct {
    std::string_view line;
    Kind kind;
    unsigned status = 0;
    std::string_view name = "", value = "";
  } cases[] = {
      {"HTTP/1.1 200 OK\r\n", Kind::kStatus, 200},
      {"HTTP/2 404\r\n", Kind::kStatus, 404},
      // A status code that is not three digits is unreadable, never a wrapped negative number.
      {"HTTP/1.1 -12 Odd\r\n", Kind::kStatus, 0},
      {"HTTP/1.1 20\r\n", Kind::kStatus, 0},
      {"HTTP/1.1\r\n", Kind::kStatus, 0},
      {"\r\n", Kind::kEnd},
      {" \t\r\n", Kind::kEnd},
      {"Content-Type:  text/plain \r\n", Kind::kField, 0, "Content-Type", "text/plain"},
      {"X-Empty:\r\n", Kind::kField, 0, "X-Empty", ""},
      {"Location: https://a.example/x:y\r\n", Kind::kField, 0, "Location", "https://a.example/x:y"},
      {"no colon here\r\n", Kind::kOther},
  };
  for (const auto& c : cases) {
    const HeadLine read = read_head_line(c.line);
    EXPECT_EQ(read.kind, c.kind) << c.line;
    EXPECT_EQ(read.status, c.status) << c.line;
    EXPECT_EQ(read.name, c.name) << c.line;
    EXPECT_EQ(read.value, c.value) << c.line;
  }
}

TEST(HttpFields, FieldsThatCannotBeSent) {
  EXPECT_TRUE(is_header_name("X-Request-Id"));
  EXPECT_FALSE(is_header_name(""));
  EXPECT_FALSE(is_header_name("Bad Name"));
  EXPECT_FALSE(is_header_name("Bad:Name"));
  EXPECT_TRUE(is_header_value("Bearer abc\tdef"));
  EXPECT_FALSE(is_header_value("abc\r\nX-Injected: 1"));
  EXPECT_FALSE(is_header_value(std::string_view("a\0b", 3)));
  EXPECT_FALSE(is_header_value("a\x7f"));
}

}  // namespace
}  // namespace vornalith::peer::http_fields
