// The declaration mechanism, worked through on small stand-ins for the wire types, and the reading
// rules of records, unions and enumerations from each of the three sources.
#include "proto/json/codec.hpp"

#include <gtest/gtest.h>

namespace vornalith::json {
namespace {

enum class Scope : uint8_t { view, control };

struct Caller {
  std::string id;
  std::optional<std::string> name;
  std::vector<Scope> scopes;
  uint32_t weight = 1;
};

struct Screen {
  uint32_t id = 0;
  int32_t x = 0;
  double scale = 0;
  bool primary = false;
  uint8_t depth = 0;
  uint16_t port = 0;
  int64_t offset = 0;
  uint64_t serial = 0;
  Value extra;
  std::optional<Caller> owner;
};

namespace sig {
struct Ping {};
struct Offer {
  std::string sdp;
  std::optional<uint32_t> session;
};
}  // namespace sig
using Signal = std::variant<sig::Ping, sig::Offer, Caller>;

using Clip = std::variant<std::string, std::string, std::monostate>;

// A field whose JSON form is odd: a hexadecimal string.
bool read_hex(Source& s, uint32_t& v) {
  std::string_view t;
  if (!s.read_string(t, "a hex string")) return false;
  v = static_cast<uint32_t>(std::stoul(std::string(t), nullptr, 16));
  return true;
}
void write_hex(Writer& w, const uint32_t& v) {
  char b[16];
  std::snprintf(b, sizeof b, "%x", v);
  w.string(b);
}
struct Color {
  uint32_t rgb = 0;
};

}  // namespace

template <>
struct Codec<Scope> : UnitEnum<Scope> {
  static constexpr std::string_view kNames[] = {"view", "control"};
};
template <>
struct Codec<Caller> : Record<Caller> {
  static constexpr std::string_view kExpecting = "struct Caller";
  static constexpr Field kFields[] = {
      field<&Caller::id>("id"),
      field<&Caller::name>("name", kOmitWhenAbsent),
      field<&Caller::scopes>("scopes", kOmitWhenEmpty | kDefault),
      field<&Caller::weight>("weight", kDefault),
  };
};
template <>
struct Codec<Screen> : Record<Screen> {
  static constexpr std::string_view kExpecting = "struct Screen";
  static constexpr Field kFields[] = {
      field<&Screen::id>("id"),         field<&Screen::x>("x"),
      field<&Screen::scale>("scale"),   field<&Screen::primary>("primary"),
      field<&Screen::depth>("depth"),   field<&Screen::port>("port"),
      field<&Screen::offset>("offset"), field<&Screen::serial>("serial"),
      field<&Screen::extra>("extra"),   field<&Screen::owner>("owner"),
  };
};
template <>
struct Codec<sig::Offer> : Record<sig::Offer> {
  static constexpr std::string_view kExpecting = "struct variant Signal::Offer";
  static constexpr Field kFields[] = {
      field<&sig::Offer::sdp>("sdp"),
      field<&sig::Offer::session>("session"),
  };
};
template <>
struct Codec<Signal> : TaggedUnion<Signal> {
  static constexpr std::string_view kExpecting = "internally tagged enum Signal";
  static constexpr std::string_view kTag = "type";
  static constexpr std::string_view kNames[] = {"ping", "offer", "caller"};
};
template <>
struct Codec<Clip> : ExternalUnion<Clip> {
  static constexpr std::string_view kNames[] = {"text", "png", "none"};
};
template <>
struct Codec<Color> : Record<Color> {
  static constexpr std::string_view kExpecting = "struct Color";
  static constexpr Field kFields[] = {field_with<&Color::rgb, read_hex, write_hex>("rgb")};
};

namespace {

template <class T>
std::string text_error(std::string_view text) {
  auto r = from_text<T>(text);
  return r ? std::string("ok") : r.error().text();
}
template <class T>
std::string value_error(std::string_view text) {
  auto v = parse(text);
  if (!v) return "parse: " + v.error().text();
  auto r = from_value<T>(*v);
  return r ? std::string("ok") : r.error().text();
}
template <class T>
std::string content_error(std::string_view text) {
  auto c = from_text<Content>(text);
  if (!c) return "parse: " + c.error().text();
  auto r = from_content<T>(*c);
  return r ? std::string("ok") : r.error().text();
}

TEST(Codec, RecordWritesDeclarationOrderWithOmissions) {
  Caller c{"c1", std::nullopt, {}, 7};
  EXPECT_EQ(to_string(c), R"({"id":"c1","weight":7})");
  c.name = "ann";
  c.scopes = {Scope::control, Scope::view};
  EXPECT_EQ(to_string(c), R"({"id":"c1","name":"ann","scopes":["control","view"],"weight":7})");
  // A JSON value shows keys sorted.
  EXPECT_EQ(to_value(c).to_string(),
            R"({"id":"c1","name":"ann","scopes":["control","view"],"weight":7})");

  Screen s;
  s.scale = 2;
  s.extra = parse(R"({"z":1,"a":[true,null]})").value();
  EXPECT_EQ(to_string(s),
            R"({"id":0,"x":0,"scale":2.0,"primary":false,"depth":0,"port":0,"offset":0,)"
            R"("serial":0,"extra":{"a":[true,null],"z":1},"owner":null})");
}

TEST(Codec, RecordReadsKeysInAnyOrderAndDefaults) {
  auto r = from_text<Caller>(R"( {"weight":3,"unknown":[[{"a":[]}]],"id":"x\u0031"} )");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->id, "x1");
  EXPECT_EQ(r->weight, 3u);
  EXPECT_FALSE(r->name);
  auto d = from_text<Caller>(R"({"id":"x","name":null})");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->weight, 1u);  // the member initialiser is the reading default
  EXPECT_FALSE(d->name);
}

// Ignored keys and their values are not decoded, but their strings must still be UTF-8.
TEST(Codec, IgnoredStringsMustBeUtf8) {
  struct Case {
    std::string text;
    std::string_view error;
  } cases[] = {
      {"{\"id\":\"x\",\"unknown\":\"a\xFF\"}", "invalid unicode code point at line 1 column 23"},
      {"{\"id\":\"x\",\"unknown\":[\"\xC3(\"]}", "invalid unicode code point at line 1 column 24"},
      {"{\"id\":\"x\",\"un\xED\xA0\x80\":1}", "invalid unicode code point at line 1 column 15"},
  };
  for (const auto& c : cases) {
    auto r = from_text<Caller>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.error);
  }
  EXPECT_TRUE(from_text<Caller>("{\"id\":\"x\",\"unknown\":\"\xC3\xA9\xF0\x9F\x98\x80\"}"));
}

TEST(Codec, RoundTripsEveryBuildingBlock) {
  Screen s{4000000000u,
           -5,
           0.1,
           true,
           255,
           65535,
           -9223372036854775807 - 1,
           18446744073709551615u,
           Value(Value::Array{1.5, "x", Value::Object{}}),
           Caller{"o", "n", {Scope::view}, 2}};
  std::string once = to_string(s);
  auto back = from_text<Screen>(once);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(to_string(*back), once);
  auto via_value = from_value<Screen>(to_value(s));
  ASSERT_TRUE(via_value) << via_value.error().text();
  EXPECT_EQ(to_string(*via_value), once);

  for (const Signal& sig : {Signal(sig::Ping{}), Signal(sig::Offer{"v=0\r\n", 9}),
                            Signal(Caller{"a", std::nullopt, {}, 1})}) {
    std::string t = to_string(sig);
    auto b = from_text<Signal>(t);
    ASSERT_TRUE(b) << t << ": " << b.error().text();
    EXPECT_EQ(to_string(*b), t);
  }
  EXPECT_EQ(to_string(Signal(sig::Ping{})), R"({"type":"ping"})");
  EXPECT_EQ(to_string(Signal(sig::Offer{"s", std::nullopt})),
            R"({"type":"offer","sdp":"s","session":null})");
  EXPECT_EQ(to_string(Signal(Caller{"a", std::nullopt, {}, 1})),
            R"({"type":"caller","id":"a","weight":1})");

  EXPECT_EQ(to_string(Clip(std::in_place_index<1>, "aGk=")), R"({"png":"aGk="})");
  EXPECT_EQ(to_string(Clip(std::in_place_index<2>)), R"("none")");
  auto clip = from_text<Clip>(R"({"png":"aGk="})");
  ASSERT_TRUE(clip);
  EXPECT_EQ(clip->index(), 1u);

  EXPECT_EQ(to_string(Color{0xff00}), R"({"rgb":"ff00"})");
  auto color = from_text<Color>(R"({"rgb":"1f"})");
  ASSERT_TRUE(color);
  EXPECT_EQ(color->rgb, 0x1fu);
}

TEST(Codec, TaggedUnionReading) {
  auto r = from_text<Signal>(R"({"sdp":"x","type":"offer"})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(std::get<sig::Offer>(*r).sdp, "x");
  auto a = from_text<Signal>(R"(["offer","x",3])");
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(std::get<sig::Offer>(*a).session, 3u);
  auto u = from_text<Signal>(R"({"type":"ping","anything":[1,{"b":2}]})");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->index(), 0u);
}

struct ErrorCase {
  std::string_view input;
  std::string_view error;
};

TEST(Codec, ErrorTextsFromText) {
  const ErrorCase signal_cases[] = {
      {"5", "invalid type: integer `5`, expected internally tagged enum Signal at line 1 column 1"},
      {"{\n\"type\": 5}",
       "invalid type: integer `5`, expected variant identifier at line 2 column 9"},
      {R"({"type":"ping","type":"pong"})", "duplicate field `type` at line 1 column 21"},
      {R"({"sdp":"x"} )", "missing field `type` at line 1 column 11"},
      {"[]", "missing field `type` at line 1 column 2"},
      {R"({"typ\u0065":"pong"})",
       "unknown variant `pong`, expected one of `ping`, `offer`, `caller` at line 1 column 19"},
      {R"({"type":"offer"})", "missing field `sdp`"},
      {R"({"type":"offer","sdp":1})", "invalid type: integer `1`, expected a string"},
      {R"({"type":"offer","sdp":"a","sdp":"b"})", "duplicate field `sdp`"},
      {R"(["offer"])", "invalid length 0, expected struct variant Signal::Offer with 2 elements"},
      {R"(["offer","s",1,2])", "invalid length 3, expected 2 elements in sequence"},
      {R"(["caller"])", "invalid length 0, expected struct Caller with 4 elements"},
      {R"({"type":"offer","sdp":"s","session":-1})", "invalid value: integer `-1`, expected u32"},
  };
  for (const auto& c : signal_cases)
    EXPECT_EQ(text_error<Signal>(c.input), c.error) << c.input;

  const ErrorCase caller_cases[] = {
      {"[]", "invalid length 0, expected struct Caller with 4 elements at line 1 column 2"},
      {R"(["a",null])", "ok"},
      {R"(["a"])", "invalid length 1, expected struct Caller with 4 elements at line 1 column 5"},
      {R"(["a",null,[],1,2])", "trailing characters at line 1 column 16"},
      {R"(["a",null,[],1,])", "trailing comma at line 1 column 16"},
      {R"({"id":"a","id":"b"})", "duplicate field `id` at line 1 column 14"},
      {R"({"name":"a"})", "missing field `id` at line 1 column 12"},
      {R"({"id":null})", "invalid type: null, expected a string at line 1 column 10"},
      {R"({"id":"a","scopes":null})",
       "invalid type: null, expected a sequence at line 1 column 23"},
      {R"({"id":"a","scopes":{}})", "invalid type: map, expected a sequence at line 1 column 19"},
      {R"({"id":"a","weight":5.0})",
       "invalid type: floating point `5.0`, expected u32 at line 1 column 22"},
      {R"({"id":"a","weight":-0})",
       "invalid type: floating point `-0.0`, expected u32 at line 1 column 21"},
      {R"({"id":"a","weight":-1})",
       "invalid value: integer `-1`, expected u32 at line 1 column 21"},
      {R"({"id":"a","weight":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 29"},
      {R"({"id":"a","scopes":["view","View"]})",
       "unknown variant `View`, expected `view` or `control` at line 1 column 33"},
      {"\"x\"", "invalid type: string \"x\", expected struct Caller at line 1 column 3"},
      {R"({"id":"a\"\\\u0000\t"} 1)", "trailing characters at line 1 column 24"},
      {R"({"id":true})", "invalid type: boolean `true`, expected a string at line 1 column 10"},
  };
  for (const auto& c : caller_cases)
    EXPECT_EQ(text_error<Caller>(c.input), c.error) << c.input;

  EXPECT_EQ(text_error<Screen>(R"({"id":1,"x":1,"scale":1,"primary":1})"),
            "invalid type: integer `1`, expected a boolean at line 1 column 35");
  EXPECT_EQ(
      text_error<uint64_t>("18446744073709551616"),
      "invalid type: floating point `1.8446744073709552e+19`, expected u64 at line 1 column 20");
  EXPECT_EQ(text_error<uint8_t>("256"),
            "invalid value: integer `256`, expected u8 at line 1 column 3");
  EXPECT_EQ(text_error<int32_t>("-2147483649"),
            "invalid value: integer `-2147483649`, expected i32 at line 1 column 11");
  EXPECT_EQ(text_error<double>("\"1\""),
            "invalid type: string \"1\", expected f64 at line 1 column 3");
  EXPECT_EQ(text_error<std::string>("\"a\\u0000\\n\\r\\t\x7f\""), "ok");
  EXPECT_EQ(text_error<int64_t>("\"a\\u0000\\n\\r\\t\x7f\xC2\xA0\u00e9\""),
            "invalid type: string \"a\\0\\n\\r\\t\\u{7f}\xC2\xA0\u00e9\", expected i64 at line 1 "
            "column 20");
}

TEST(Codec, SurplusElementsPerSource) {
  const char* text = R"(["a",null,[],1,2])";
  EXPECT_EQ(text_error<Caller>(text), "trailing characters at line 1 column 16");
  EXPECT_EQ(content_error<Caller>(text), "invalid length 5, expected 4 elements in sequence");
  EXPECT_EQ(value_error<Caller>(text), "invalid length 5, expected fewer elements in array");
  EXPECT_EQ(content_error<Color>(R"(["1","2"])"),
            "invalid length 2, expected 1 element in sequence");
}

TEST(Codec, UnitEnumerationPerSource) {
  struct Case {
    std::string_view input;
    std::string_view text, content, value;
  } cases[] = {
      {R"("control")", "ok", "ok", "ok"},
      {R"({"control":null})", "ok", "ok", "ok"},
      {R"({"control":{}})", "invalid type: map, expected unit at line 1 column 11", "ok",
       "invalid type: map, expected unit"},
      {R"({"control":1})", "invalid type: integer `1`, expected unit at line 1 column 12",
       "invalid type: integer `1`, expected unit", "invalid type: integer `1`, expected unit"},
      {"5", "expected value at line 1 column 1",
       "invalid type: integer `5`, expected string or map",
       "invalid type: integer `5`, expected string or map"},
      {"{}", "expected value at line 1 column 2",
       "invalid value: map, expected map with a single key",
       "invalid value: map, expected map with a single key"},
      {R"({"view":null,"control":null})", "expected value at line 1 column 12",
       "invalid value: map, expected map with a single key",
       "invalid value: map, expected map with a single key"},
      {R"({"bogus":null})",
       "unknown variant `bogus`, expected `view` or `control` at line 1 column 8",
       "unknown variant `bogus`, expected `view` or `control`",
       "unknown variant `bogus`, expected `view` or `control`"},
      {R"({"view":null)", "EOF while parsing an object at line 1 column 12", "parse: ", "parse: "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_error<Scope>(c.input), c.text) << c.input;
    EXPECT_EQ(content_error<Scope>(c.input).substr(0, c.content.size()), c.content) << c.input;
    EXPECT_EQ(value_error<Scope>(c.input).substr(0, c.value.size()), c.value) << c.input;
  }
}

TEST(Codec, ExternalUnionNeedsContent) {
  EXPECT_EQ(text_error<Clip>(R"("text")"),
            "invalid type: unit variant, expected newtype variant at line 1 column 6");
  EXPECT_EQ(content_error<Clip>(R"("text")"),
            "invalid type: unit variant, expected newtype variant");
  EXPECT_EQ(text_error<Clip>(R"({"text":"a","png":"b"})"), "expected value at line 1 column 11");
  EXPECT_EQ(text_error<Clip>(R"({"text":5})"),
            "invalid type: integer `5`, expected a string at line 1 column 9");
  EXPECT_EQ(text_error<Clip>(R"({"none":null})"), "ok");
}

// A union buffered inside another union's content takes a variant index as its tag.
struct Outer {
  Signal inner;
};

}  // namespace

template <>
struct Codec<Outer> : Record<Outer> {
  static constexpr std::string_view kExpecting = "struct Outer";
  static constexpr Field kFields[] = {field<&Outer::inner>("inner")};
};
namespace {
using Wrapper = std::variant<Outer>;
}  // namespace
template <>
struct Codec<Wrapper> : TaggedUnion<Wrapper> {
  static constexpr std::string_view kExpecting = "internally tagged enum Wrapper";
  static constexpr std::string_view kTag = "op";
  static constexpr std::string_view kNames[] = {"outer"};
};

namespace {

TEST(Codec, NestedUnionTagByIndex) {
  auto r = from_text<Wrapper>(R"({"op":"outer","inner":{"type":1,"sdp":"s"}})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(std::get<sig::Offer>(std::get<Outer>(*r).inner).sdp, "s");
  EXPECT_EQ(text_error<Wrapper>(R"({"op":"outer","inner":{"type":3}})"),
            "invalid value: integer `3`, expected variant index 0 <= i < 3");
  EXPECT_EQ(text_error<Wrapper>(R"({"op":"outer","inner":{"type":-1}})"),
            "invalid type: integer `-1`, expected variant identifier");
  // Read where it stands inside the content, the array form still counts without the tag.
  EXPECT_EQ(text_error<Wrapper>(R"({"op":"outer","inner":["offer","s",1,2]})"),
            "invalid length 3, expected 2 elements in sequence");
  EXPECT_EQ(text_error<Wrapper>(R"({"op":"outer","inner":{"type":"ping","type":"x"}})"),
            "duplicate field `type`");
  EXPECT_EQ(text_error<Wrapper>(R"({"op":"outer","inner":{"sdp":"s"}})"), "missing field `type`");
  EXPECT_EQ(text_error<Wrapper>(R"({"op":"outer","inner":"ping"})"),
            "invalid type: string \"ping\", expected internally tagged enum Signal");
  EXPECT_EQ(text_error<Wrapper>(R"({"op":"outer","inner":[]})"), "missing field `type`");
  // A union read from a JSON value is buffered first, so its variant follows the content rules.
  EXPECT_EQ(value_error<Signal>(R"(["offer","s",1,2])"),
            "invalid length 3, expected 2 elements in sequence");
  // Straight from text or from a JSON value, an index is no tag.
  EXPECT_EQ(text_error<Signal>(R"({"type":1,"sdp":"s"})"),
            "invalid type: integer `1`, expected variant identifier at line 1 column 9");
  EXPECT_EQ(value_error<Signal>(R"({"type":1,"sdp":"s"})"),
            "invalid type: integer `1`, expected variant identifier");
}

TEST(Codec, SkippedValuesAreNotCountedButBufferedOnesAre) {
  std::string deep(200, '[');
  deep += std::string(200, ']');
  EXPECT_EQ(text_error<Caller>(R"({"id":"a","x":)" + deep + "}"), "ok");
  EXPECT_EQ(text_error<Signal>(R"({"type":"ping","x":)" + deep + "}"),
            "recursion limit exceeded at line 1 column 147");
  std::string huge(1000000, '[');
  EXPECT_EQ(text_error<Caller>(R"({"id":"a","x":)" + huge),
            "EOF while parsing a list at line 1 column 1000014");
}

}  // namespace
}  // namespace vornalith::json
