#include "proto/signal.hpp"

#include <gtest/gtest.h>

#include "proto/tests/wire_testing.hpp"

namespace vornalith {
namespace {

using testing::Golden;
using testing::read_error;
using testing::Refusal;

Caller kim() {
  return Caller{.token = "t1",
                .name = "kim",
                .scopes = {Scope::kView, Scope::kControl, Scope::kShell, Scope::kAdmin}};
}

Desktop lab_desktop() {
  return Desktop{
      .pixel_width = 2560,
      .pixel_height = 1440,
      .id = "local",
      .name = "lab",
      .os = "linux",
      .version = "0.4.10",
      .width = 1280,
      .height = 720,
      .encoders = {{Codec::kH264, "libopenh264", false},
                   {Codec::kAv1, "av1_vaapi", true},
                   {Codec::kH265, "hevc_vaapi", true}},
      .missing = {bridge::Permission::screen_recording, bridge::Permission::accessibility,
                  bridge::Permission::administrator},
  };
}

}  // namespace

namespace testing {

const std::vector<Golden<Signal>>& signal_goldens() {
  static const std::vector<Golden<Signal>> goldens = {
      {"ping", signalling::Ping{}, R"({"type":"ping"})"},
      {"pong", signalling::Pong{}, R"({"type":"pong"})"},
      {"answer", signalling::Answer{"s1", "v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\n"},
       R"({"type":"answer","session":"s1","sdp":"v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\n"})"},
      {"offer from a controller", signalling::Offer{"s1", "d1", "v=0", std::nullopt},
       R"({"type":"offer","session":"s1","desktop":"d1","sdp":"v=0"})"},
      {"offer relayed", signalling::Offer{"s1", "d1", "v=0", kim()},
       R"({"type":"offer","session":"s1","desktop":"d1","sdp":"v=0","from":{"token":"t1",)"
       R"("name":"kim","scopes":["view","control","shell","admin"]}})"},
      {"preview request from the local socket",
       signalling::PreviewRequest{"p1", "local", "QUJD",
                                  Caller{"", "a program on this computer", {}}},
       R"({"type":"preview_request","session":"p1","desktop":"local","key":"QUJD",)"
       R"("from":{"token":"","name":"a program on this computer","scopes":[]}})"},
      {"preview request", signalling::PreviewRequest{"p1", "d1", "QUJD", std::nullopt},
       R"({"type":"preview_request","session":"p1","desktop":"d1","key":"QUJD"})"},
      {"preview", signalling::Preview{"p1", "QQ==", "AAAAAAAAAAAAAAAA", "/9j/4A=="},
       R"({"type":"preview","session":"p1","key":"QQ==","nonce":"AAAAAAAAAAAAAAAA","frame":"/9j/4A=="})"},
      {"candidate",
       signalling::Candidate{"s1", "candidate:1 1 udp 2130706431 192.0.2.1 50000 typ host"},
       R"({"type":"candidate","session":"s1","candidate":"candidate:1 1 udp 2130706431 192.0.2.1 50000 typ host"})"},
      {"close with escapes", signalling::Close{"s1", "a\tb\x01\x7f\xC3\xA9/\"\\"},
       "{\"type\":\"close\",\"session\":\"s1\",\"reason\":\"a\\tb\\u0001\x7f\xC3\xA9/\\\"\\\\\"}"},
      {"no ice servers", signalling::IceServers{}, R"({"type":"ice_servers","servers":[]})"},
      {"ice servers",
       signalling::IceServers{{
           {.urls = {"stun:stun.example.net:3478"}},
           {.urls = {"turn:t.example.net:3478?transport=udp", "turns:t.example.net:443"},
            .username = "u",
            .credential = "c"},
           {.urls = {}, .username = ""},
       }},
       R"({"type":"ice_servers","servers":[{"urls":["stun:stun.example.net:3478"]},)"
       R"({"urls":["turn:t.example.net:3478?transport=udp","turns:t.example.net:443"],)"
       R"("username":"u","credential":"c"},{"urls":[],"username":""}]})"},
      {"bare desktop", Desktop{.os = "linux"},
       R"({"type":"desktop","pixel_width":0,"pixel_height":0,"id":"","name":"","os":"linux",)"
       R"("version":"","width":0,"height":0,"encoders":[]})"},
      {"desktop", lab_desktop(),
       R"({"type":"desktop","pixel_width":2560,"pixel_height":1440,"id":"local","name":"lab",)"
       R"("os":"linux","version":"0.4.10","width":1280,"height":720,"encoders":[)"
       R"({"codec":"h264","name":"libopenh264","hardware":false},)"
       R"({"codec":"av1","name":"av1_vaapi","hardware":true},)"
       R"({"codec":"h265","name":"hevc_vaapi","hardware":true}],)"
       R"("missing":["screen_recording","accessibility","administrator"]})"},
      {"desktop with the largest numbers",
       Desktop{.pixel_width = 4294967295, .os = "linux", .width = 4294967295},
       R"({"type":"desktop","pixel_width":4294967295,"pixel_height":0,"id":"","name":"",)"
       R"("os":"linux","version":"","width":4294967295,"height":0,"encoders":[]})"},
  };
  return goldens;
}

}  // namespace testing

namespace {

TEST(Signal, GoldenMessagesRoundTrip) {
  for (const auto& g : testing::signal_goldens())
    testing::expect_golden(g);
}

// Texts that read, and the value each gives: tag anywhere, unknown keys ignored, both forms.
TEST(Signal, ReadsEveryAcceptedForm) {
  const struct {
    std::string_view text;
    Signal value;
  } cases[] = {
      {R"({"session":"s1","type":"answer","sdp":"v=0"})", signalling::Answer{"s1", "v=0"}},
      {R"({"type":"ping","x":1})", signalling::Ping{}},
      {R"(["ping"])", signalling::Ping{}},
      {R"(["ping",1,2])", signalling::Ping{}},
      {" \t\r\n{\"type\":\"pong\"}\n", signalling::Pong{}},
      {R"({"typ\u0065":"ping"})", signalling::Ping{}},
      {R"({"type":"offer","session":"s1","desktop":"d1","sdp":"v=0","from":null})",
       signalling::Offer{"s1", "d1", "v=0", std::nullopt}},
      {R"(["offer","s1","d1","v=0"])", signalling::Offer{"s1", "d1", "v=0", std::nullopt}},
      {R"(["offer","s1","d1","v=0",["t","n",["view"]]])",
       signalling::Offer{"s1", "d1", "v=0", Caller{"t", "n", {Scope::kView}}}},
      // Keys of other variants and unknown keys are ignored; so is a nested unknown value.
      {R"({"type":"answer","sdp":"x","session":"s","reason":5,"extra":{"a":[1,{"b":null}]}})",
       signalling::Answer{"s", "x"}},
      // One-key objects name a scope; from buffered content an empty object counts as unit.
      {R"({"type":"offer","session":"s","desktop":"d","sdp":"x","from":{"scopes":[{"view":null},{"admin":{}}],"name":"n","token":"t"}})",
       signalling::Offer{"s", "d", "x", Caller{"t", "n", {Scope::kView, Scope::kAdmin}}}},
      {R"(["preview_request","p","d","k"])",
       signalling::PreviewRequest{"p", "d", "k", std::nullopt}},
      // A desktop missing every key with a reading default.
      {R"({"type":"desktop","os":"linux","width":1,"height":2,"encoders":[]})",
       Desktop{.os = "linux", .width = 1, .height = 2}},
      // The array form: 9 elements without missing permissions, 10 with them.
      {R"(["desktop",1,2,"i","n","linux","v",3,4,[["h264","x",true]]])",
       Desktop{1, 2, "i", "n", "linux", "v", 3, 4, {{Codec::kH264, "x", true}}, {}}},
      {R"(["desktop",1,2,"i","n","linux","v",3,4,[],["accessibility"]])",
       Desktop{1, 2, "i", "n", "linux", "v", 3, 4, {}, {bridge::Permission::accessibility}}},
      {R"({"type":"ice_servers","servers":[{"urls":["stun:x"],"username":null,"credential":""}]})",
       signalling::IceServers{{{.urls = {"stun:x"}, .credential = ""}}}},
      {R"({"type":"ice_servers","servers":[[["stun:x"]]]})",
       signalling::IceServers{{{.urls = {"stun:x"}}}}},
  };
  for (const auto& c : cases) {
    const auto read = json::from_text<Signal>(c.text);
    ASSERT_TRUE(read.ok()) << c.text << ": " << read.error().text();
    EXPECT_EQ(read.value(), c.value) << c.text;
  }
}

TEST(Signal, RefusesWithTheReadersTexts) {
  testing::expect_refusals<Signal>({
      // Found by the text reader: with the position.
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"5", "invalid type: integer `5`, expected internally tagged enum Signal at line 1 column 1"},
      {R"("ping")",
       R"(invalid type: string "ping", expected internally tagged enum Signal at line 1 column 6)"},
      {"null", "invalid type: null, expected internally tagged enum Signal at line 1 column 4"},
      {"{}", "missing field `type` at line 1 column 2"},
      {"[]", "missing field `type` at line 1 column 2"},
      {R"({"session":"s1"})", "missing field `type` at line 1 column 16"},
      {R"({"type":"Offer"})",
       "unknown variant `Offer`, expected one of `desktop`, `ice_servers`, `offer`, "
       "`preview_request`, `preview`, `answer`, `candidate`, `close`, `ping`, `pong` "
       "at line 1 column 15"},
      {R"({"type":1})",
       "invalid type: integer `1`, expected variant identifier at line 1 column 9"},
      {"{\n\"type\": 5}",
       "invalid type: integer `5`, expected variant identifier at line 2 column 9"},
      {R"([0])", "invalid type: integer `0`, expected variant identifier at line 1 column 2"},
      {R"({"type":"ping","type":"pong"})", "duplicate field `type` at line 1 column 21"},
      {R"({"type":"ping"} x)", "trailing characters at line 1 column 17"},
      {R"({"type":"ping"}{"type":"ping"})", "trailing characters at line 1 column 16"},
      {R"({"type":"ping")", "EOF while parsing an object at line 1 column 14"},
      // Found in the buffered rest of the object: no position.
      {R"({"type":"offer","sdp":"v=0","extra":[1,2]})", "missing field `session`"},
      {R"({"type":"offer"})", "missing field `session`"},
      {R"({"type":"offer","session":"s"})", "missing field `desktop`"},
      {R"({"type":"offer","session":"s","desktop":"d"})", "missing field `sdp`"},
      {R"({"type":"preview_request","session":"s","desktop":"d"})", "missing field `key`"},
      {R"({"type":"preview","session":"s","key":"k"})", "missing field `nonce`"},
      {R"({"type":"preview","session":"s","key":"k","nonce":"n"})", "missing field `frame`"},
      {R"({"type":"answer","session":"s"})", "missing field `sdp`"},
      {R"({"type":"candidate","session":"s"})", "missing field `candidate`"},
      {R"({"type":"close","session":"s"})", "missing field `reason`"},
      {R"({"type":"ice_servers"})", "missing field `servers`"},
      {R"({"type":"ice_servers","servers":null})", "invalid type: null, expected a sequence"},
      {R"({"type":"answer","session":1,"sdp":"x"})",
       "invalid type: integer `1`, expected a string"},
      {R"({"type":"answer","session":"a","session":"b","sdp":"x"})", "duplicate field `session`"},
      {R"({"type":"offer","session":"s","desktop":"d","sdp":"x","from":"kim"})",
       R"(invalid type: string "kim", expected struct Caller)"},
      {R"({"type":"offer","session":"s","desktop":"d","sdp":"x","from":{"token":"t","name":"n"}})",
       "missing field `scopes`"},
      {R"({"type":"offer","session":"s","desktop":"d","sdp":"x","from":["t","n"]})",
       "invalid length 2, expected struct Caller with 3 elements"},
      {R"({"type":"offer","session":"s","desktop":"d","sdp":"x","from":{"token":"t","name":"n","scopes":["View"]}})",
       "unknown variant `View`, expected one of `view`, `control`, `shell`, `admin`"},
      {R"({"type":"offer","session":"s","desktop":"d","sdp":"x","from":{"token":"t","name":"n","scopes":[1]}})",
       "invalid type: integer `1`, expected string or map"},
      {R"(["answer","s1"])",
       "invalid length 1, expected struct variant Signal::Answer with 2 elements"},
      {R"(["ice_servers"])",
       "invalid length 0, expected struct variant Signal::IceServers with 1 element"},
      {R"(["ice_servers",[],1])", "invalid length 2, expected 1 element in sequence"},
      {R"(["offer","s","d"])",
       "invalid length 2, expected struct variant Signal::Offer with 4 elements"},
      {R"(["offer","s","d","x",null,1])", "invalid length 5, expected 4 elements in sequence"},
      {R"(["preview_request","s","d"])",
       "invalid length 2, expected struct variant Signal::PreviewRequest with 4 elements"},
      {R"(["preview","s","k","n"])",
       "invalid length 3, expected struct variant Signal::Preview with 4 elements"},
      {R"(["candidate"])",
       "invalid length 0, expected struct variant Signal::Candidate with 2 elements"},
      {R"(["close","s"])",
       "invalid length 1, expected struct variant Signal::Close with 2 elements"},
      {R"(["close","s","r",3])", "invalid length 3, expected 2 elements in sequence"},
      {R"({"type":"ice_servers","servers":[{}]})", "missing field `urls`"},
      {R"({"type":"ice_servers","servers":[[]]})",
       "invalid length 0, expected struct IceServer with 3 elements"},
      {R"({"type":"ice_servers","servers":[5]})",
       "invalid type: integer `5`, expected struct IceServer"},
  });
}

TEST(Signal, DesktopRefusalsNameTheFirstMissingKeyAndPosition) {
  testing::expect_refusals<Signal>({
      {R"({"type":"desktop"})", "missing field `os`"},
      {R"({"type":"desktop","os":"linux"})", "missing field `width`"},
      {R"({"type":"desktop","os":"linux","width":1})", "missing field `height`"},
      {R"({"type":"desktop","os":"linux","width":1,"height":1})", "missing field `encoders`"},
      {R"({"type":"desktop","os":"linux","os":"linux"})", "duplicate field `os`"},
      {R"({"type":"desktop","os":"linux","width":1,"height":1,"encoders":[],"missing":null})",
       "invalid type: null, expected a sequence"},
      {R"({"type":"desktop","os":"linux","width":-1})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"type":"desktop","os":"linux","width":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"desktop","os":"linux","width":1.0})",
       "invalid type: floating point `1.0`, expected u32"},
      {R"({"type":"desktop","os":"linux","width":-0})",
       "invalid type: floating point `-0.0`, expected u32"},
      {R"({"type":"desktop","os":"linux","width":1,"height":1,"encoders":[{"codec":"H264","name":"x","hardware":true}]})",
       "unknown variant `H264`, expected one of `av1`, `h265`, `h264`"},
      {R"({"type":"desktop","os":"linux","width":1,"height":1,"encoders":[{"codec":2,"name":"x","hardware":true}]})",
       "invalid type: integer `2`, expected string or map"},
      {R"({"type":"desktop","os":"linux","width":1,"height":1,"encoders":[{"codec":"av1","name":"x"}]})",
       "missing field `hardware`"},
      {R"({"type":"desktop","os":"linux","width":1,"height":1,"encoders":[5]})",
       "invalid type: integer `5`, expected struct Encoder"},
      {R"({"type":"desktop","os":"linux","width":1,"height":1,"encoders":[["av1","x"]]})",
       "invalid length 2, expected struct Encoder with 3 elements"},
      {R"({"type":"desktop","os":"linux","width":1,"height":1,"encoders":[],"missing":["camera"]})",
       "unknown variant `camera`, expected one of `screen_recording`, `accessibility`, "
       "`administrator`"},
      // Array form: defaults at positions 0 to 3 and 5 are passed over.
      {R"(["desktop"])", "invalid length 4, expected struct Desktop with 10 elements"},
      {R"(["desktop",1,2])", "invalid length 4, expected struct Desktop with 10 elements"},
      {R"(["desktop",1,2,"i","n"])", "invalid length 4, expected struct Desktop with 10 elements"},
      {R"(["desktop",1,2,"i","n","linux"])",
       "invalid length 6, expected struct Desktop with 10 elements"},
      {R"(["desktop",1,2,"i","n","linux","v"])",
       "invalid length 6, expected struct Desktop with 10 elements"},
      {R"(["desktop",1,2,"i","n","linux","v",3])",
       "invalid length 7, expected struct Desktop with 10 elements"},
      {R"(["desktop",1,2,"i","n","linux","v",3,4])",
       "invalid length 8, expected struct Desktop with 10 elements"},
      {R"(["desktop",1,2,"i","n","linux","v",3,4,[],[],0])",
       "invalid length 11, expected 10 elements in sequence"},
  });
}

// A union's object is buffered whole, so the nesting limit covers values it then ignores; a record
// read straight from text only checks a skipped value for well-formedness.
TEST(Signal, NestingBeyondTheLimitFailsEvenUnderAnIgnoredKey) {
  constexpr int kDeep = 200;
  const std::string deep = std::string(kDeep, '[') + std::string(kDeep, ']');
  EXPECT_EQ(read_error<Signal>(R"({"type":"ping","x":)" + deep + "}"),
            "recursion limit exceeded at line 1 column 147");
  EXPECT_EQ(read_error<Caller>(R"({"token":"","name":"","scopes":[],"x":)" + deep + "}"), "read");
}

// Trips through the JSON value: keys come out sorted, and the value reads back the same.
TEST(Signal, DesktopsReadFromJsonValues) {
  const json::Value list =
      json::to_value(std::vector<Desktop>{lab_desktop(), Desktop{.os = "linux"}});
  EXPECT_EQ(list.array()[1].to_string(),
            R"({"encoders":[],"height":0,"id":"","name":"","os":"linux","pixel_height":0,)"
            R"("pixel_width":0,"version":"","width":0})");
  const auto back = json::from_value<std::vector<Desktop>>(list);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(back.value(), (std::vector<Desktop>{lab_desktop(), Desktop{.os = "linux"}}));
  EXPECT_EQ(json::from_value<std::vector<Desktop>>(json::Value::Array{5}).error().text(),
            "invalid type: integer `5`, expected struct Desktop");
}

}  // namespace
}  // namespace vornalith
