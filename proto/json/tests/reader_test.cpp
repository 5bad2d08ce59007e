// The text reader's syntax: what it accepts, and the exact text, class and position of each error.
#include "proto/json/reader.hpp"

#include <gtest/gtest.h>

#include "proto/json/codec.hpp"

namespace vornalith::json {
namespace {

std::string parse_error(std::string_view text) {
  auto r = parse(text);
  return r ? "ok: " + r->to_string() : r.error().text();
}

TEST(Reader, SyntaxErrors) {
  struct Case {
    std::string_view input;
    std::string_view error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {" \n\t ", "EOF while parsing a value at line 2 column 2"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {R"({"a")", "EOF while parsing an object at line 1 column 4"},
      {R"({"a":1,)", "EOF while parsing a value at line 1 column 7"},
      {R"({"a":)", "EOF while parsing a value at line 1 column 5"},
      {R"("abc)", "EOF while parsing a string at line 1 column 4"},
      {R"("\u12)", "EOF while parsing a string at line 1 column 5"},
      {"tr", "EOF while parsing a value at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {"trux", "expected ident at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulL", "expected ident at line 1 column 4"},
      {"x", "expected value at line 1 column 1"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"[,1]", "expected value at line 1 column 2"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"\f1", "expected value at line 1 column 1"},
      {"'a'", "expected value at line 1 column 1"},
      {"/*c*/1", "expected value at line 1 column 1"},
      {R"("\x")", "invalid escape at line 1 column 3"},
      {R"("\u12g4")", "invalid escape at line 1 column 6"},
      {"01", "invalid number at line 1 column 2"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1ex", "invalid number at line 1 column 3"},
      {"+1", "expected value at line 1 column 1"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"\"a\xFF\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xC3\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 3"},
      {"\"a\tb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\ud800x")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\ud800\n")", "unexpected end of hex escape at line 1 column 9"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{\"type\":\"ping\", } ", "trailing comma at line 1 column 17"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"[1]\n\n  ]", "trailing characters at line 3 column 3"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_error(c.input), c.error) << c.input;
}

// Overflow or underflow is decided by the power of ten of the first significant digit plus the
// exponent, however long the mantissa and exponent texts are.
TEST(Reader, LongNumberTextsOverflowOrUnderflowByTheirRealMagnitude) {
  const std::string zeros(150'000, '0');
  struct Case {
    std::string input;
    bool out_of_range;
    std::string_view value;
  } cases[] = {
      {"1" + zeros + "e-1000019999", false, "0.0"},
      {"-1" + zeros + "e-1000019999", false, "-0.0"},
      {"0." + zeros + "1e1000019999", true, ""},
      {"1" + zeros + "e-150000", false, "1.0"},
      {"1" + zeros + "e1", true, ""},
      {"0." + zeros + "1e-5", false, "0.0"},
      {"1e99999999999999999999999999", true, ""},
      {"1e-99999999999999999999999999", false, "0.0"},
  };
  for (const auto& c : cases) {
    const std::string got = parse_error(c.input);
    if (c.out_of_range)
      EXPECT_TRUE(got.starts_with("number out of range at line 1 column ")) << got.substr(0, 80);
    else
      EXPECT_EQ(got, std::string("ok: ") += c.value) << c.input.substr(0, 20);
  }
}

TEST(Reader, ErrorClasses) {
  EXPECT_EQ(parse("[").error().error_class(), ErrorClass::eof);
  EXPECT_EQ(parse("[}").error().error_class(), ErrorClass::syntax);
  EXPECT_EQ(from_text<uint32_t>("-1").error().error_class(), ErrorClass::data);
  EXPECT_EQ(from_text<uint32_t>("-1").error().line(), 1u);
  const Value minus_one = parse("-1").value();
  EXPECT_EQ(from_value<uint32_t>(minus_one).error().line(), 0u);
  EXPECT_EQ(from_value<uint32_t>(minus_one).error().text(),
            "invalid value: integer `-1`, expected u32");
}

TEST(Reader, AcceptedTexts) {
  struct Case {
    std::string_view input;
    std::string_view value;
  } cases[] = {
      {" \t\r\n{\"b\":1,\"a\":[true,false,null]} \n", R"({"a":[true,false,null],"b":1})"},
      {R"({"a":1,"a":2})", R"({"a":2})"},
      {R"("\"\\\/\b\f\n\r\t")", R"("\"\\/\b\f\n\r\t")"},
      {R"("\u00e9\u00E9\ud83d\ude00")", "\"\xC3\xA9\xC3\xA9\xF0\x9F\x98\x80\""},
      {"\"\xF0\x9F\x98\x80\x7F\"", "\"\xF0\x9F\x98\x80\x7F\""},
      {"-0", "-0.0"},
      {"-0.0", "-0.0"},
      {"0", "0"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "1.8446744073709552e+19"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"-9223372036854775809", "-9.223372036854776e+18"},
      {"1E2", "100.0"},
      {"1e-400", "0.0"},
      {"-1e-400", "-0.0"},
      {"2.5e-7", "2.5e-7"},
      {"123456789012345678901234567890", "1.2345678901234568e+29"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_error(c.input), std::string("ok: ") += c.value);
  auto v = parse("[5,-5,5.0]");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->array()[0].kind(), Value::Kind::u64);
  EXPECT_EQ(v->array()[1].kind(), Value::Kind::i64);
  EXPECT_EQ(v->array()[2].kind(), Value::Kind::f64);
}

TEST(Reader, DepthAllowance) {
  auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(parse(nested(127)));
  EXPECT_TRUE(parse(nested(128)));
  EXPECT_EQ(parse_error(nested(129)), "recursion limit exceeded at line 1 column 129");
  EXPECT_TRUE(parse("{\"a\":" + nested(127) + "}"));
  EXPECT_EQ(parse_error("{\"a\":" + nested(128) + "}"),
            "recursion limit exceeded at line 1 column 133");
  // Deeper than the allowance is fine once the earlier brackets have closed again.
  EXPECT_TRUE(parse("[" + nested(127) + "," + nested(127) + "]"));
}

// Skipping checks the same grammar as decoding, except that it does not decode: it neither pairs
// surrogates nor validates UTF-8, and has no depth limit.
TEST(Reader, SkippedValuesMustBeWellFormed) {
  struct Caller {
    std::string id;
  };
  struct Case {
    std::string_view skipped;
    std::string_view error;
  } cases[] = {
      {R"([1,{"a":[true,null,"x\"y",-1.5e3]},{}])", "ok"},
      {R"("\udc00")", "ok"},
      {"1e400", "ok"},
      {"[1,]", "trailing comma at line 1 column 18"},
      {R"({"a":1,})", "trailing comma at line 1 column 22"},
      {R"({"a" 1})", "expected `:` at line 1 column 20"},
      {R"({1:1})", "key must be a string at line 1 column 16"},
      {"[1 2]", "expected `,` or `]` at line 1 column 18"},
      {R"({"a":1 "b"})", "expected `,` or `}` at line 1 column 22"},
      {"\"\\q\"", "invalid escape at line 1 column 17"},
      {"\"\t\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 16"},
      {"01", "invalid number at line 1 column 16"},
      {"trux", "expected ident at line 1 column 18"},
      {"[[[", "EOF while parsing a list at line 1 column 17"},
      {R"({"a":)", "EOF while parsing a value at line 1 column 19"},
      {"{", "EOF while parsing an object at line 1 column 15"},
  };
  for (const auto& c : cases) {
    std::string text = R"({"id":"a","x":)" + std::string(c.skipped);
    if (c.error == "ok") text += "}";
    auto r = from_value<Value>(Value());  // keeps the Value codec instantiated here
    (void)r;
    TextSource s(text);
    std::string_view key;
    bool more = false;
    Compound kind{};
    std::string result = "ok";
    if (!s.begin(kind, "struct Caller", Accept::object)) result = s.error().text();
    while (result == "ok") {
      if (!s.next_key(key, more)) {
        result = s.error().text();
        break;
      }
      if (!more) break;
      if (!s.skip()) result = s.error().text();
    }
    EXPECT_EQ(result, c.error) << text;
  }
}

// How many arrays of at least Source::kCountAhead elements in `v` (itself included) hold more
// storage than their elements take.
std::size_t oversized_arrays(const Value& v) {
  std::size_t n = 0;
  if (v.kind() == Value::Kind::array) {
    const auto& a = v.array();
    if (a.size() >= Source::kCountAhead && a.capacity() != a.size()) ++n;
    for (const auto& x : a)
      n += oversized_arrays(x);
  } else if (v.kind() == Value::Kind::object) {
    for (const auto& [k, x] : v.object())
      n += oversized_arrays(x);
  }
  return n;
}

// Large arrays are counted ahead and allocated once: the count must see through strings holding
// brackets, commas and escaped quotes, objects, and large arrays nested in large arrays (counted
// once, by the outer count), and must never change what is read or which error is found.
TEST(Reader, LargeArraysAreAllocatedOnceAtTheirSize) {
  auto numbers = [](std::size_t n) {
    Value::Array a;
    for (std::size_t i = 0; i < n; ++i)
      a.emplace_back(i * 7919 % 100'000);
    return Value(std::move(a));
  };
  Value::Array tricky;
  for (std::size_t i = 0; i < 3000; ++i) {
    if (i % 3 == 0) tricky.emplace_back("],[\"" + std::to_string(i) + "\\");
    if (i % 3 == 1) tricky.emplace_back(Value::Object{{"a", numbers(2)}, {"b,]", "x}"}});
    if (i % 3 == 2) tricky.emplace_back(i % 2 == 0 ? Value(true) : Value(nullptr));
  }
  Value::Array nested;
  for (std::size_t i = 0; i < 2000; ++i)
    nested.push_back(i == 1500 ? numbers(5000) : Value(-1.5));
  const Value values[] = {numbers(Source::kCountAhead), numbers(Source::kCountAhead + 1),
                          numbers(30'000), Value(tricky), Value(nested)};
  for (const Value& v : values) {
    const std::string text = v.to_string();
    auto read = parse(text);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(*read, v);
    EXPECT_EQ(oversized_arrays(*read), 0u) << text.substr(0, 80);
    auto typed = from_text<std::vector<Value>>(text);
    ASSERT_TRUE(typed);
    EXPECT_EQ(typed->size(), typed->capacity());
    auto from_tree = from_value<std::vector<Value>>(v);
    ASSERT_TRUE(from_tree);
    EXPECT_EQ(from_tree->size(), from_tree->capacity());
  }

  const std::string flat = numbers(3000).to_string();
  const std::string body = flat.substr(0, flat.size() - 1);
  const std::string column = std::to_string(body.size() + 1);
  struct Case {
    std::string text;
    std::string error;
  } broken[] = {
      {body + ",]", "trailing comma at line 1 column " + std::to_string(body.size() + 2)},
      {body, "EOF while parsing a list at line 1 column " + std::to_string(body.size())},
      {body + "}", "expected `,` or `]` at line 1 column " + column},
      {body + ",,]", "expected value at line 1 column " + std::to_string(body.size() + 2)},
  };
  for (const Case& c : broken) {
    EXPECT_EQ(parse_error(c.text), c.error);
    auto typed = from_text<std::vector<std::uint64_t>>(c.text);
    ASSERT_FALSE(typed);
    EXPECT_EQ(typed.error().text(), c.error);
  }
}

TEST(Reader, WriteReadWriteIsStable) {
  const char* texts[] = {
      R"({"a":[1,-1,1.5,1e+300,5e-324,-0.0,"\u0001\t\"\\/é"],"b":{"c":null,"d":[[],{}]},"e":true})",
      R"([18446744073709551615,-9223372036854775808,0.1,100.0,1000000000000000.0,1e+16])",
  };
  for (const char* t : texts) {
    auto v = parse(t);
    ASSERT_TRUE(v) << v.error().text();
    std::string once = v->to_string();
    auto again = parse(once);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->to_string(), once);
    EXPECT_EQ(*again, *v);
  }
}

}  // namespace
}  // namespace vornalith::json
