#include "proto/control.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "proto/tests/wire_testing.hpp"

namespace vornalith {
namespace {

using testing::Golden;

constexpr bridge::Screen kScreen{7, 1280, 720, 2560, 1440};
constexpr std::string_view kScreenText =
    R"({"id":7,"width":1280,"height":720,"pixel_width":2560,"pixel_height":1440})";

control::Request request(std::uint64_t id, Action action) {
  return {id, std::move(action)};
}

Quality all_settings() {
  return Quality{.local_cursor = true,
                 .quality = 80,
                 .max_bitrate = 20000000,
                 .fps = 0,
                 .scale = 0.5,
                 .encoder_options = "preset=fast"};
}

json::Value query() {
  return json::Value::Object{{"z", json::Value::Object{}},
                             {"a", json::Value::Array{1, -2, 2.5, "x", true, nullptr}}};
}

Cursor arrow() {
  return Cursor{.x = 10, .y = 20.5, .hotspot_x = 0, .hotspot_y = 0, .width = 24, .height = 24};
}

std::string screen_in(std::string_view before, std::string_view after) {
  return std::string(before) + std::string(kScreenText) + std::string(after);
}

}  // namespace

namespace testing {

const std::vector<Golden<Control>>& control_goldens() {
  static const std::string input_text = screen_in(
      R"({"type":"request","id":1,"op":"input","events":[{"type":"move","x":640,"y":360},)"
      R"({"type":"button","button":"left","down":true},{"type":"button","button":"right","down":false},)"
      R"({"type":"button","button":"middle","down":true},)"
      R"({"type":"scroll","dx":0,"dy":-3},{"type":"key","key":"Ctrl","down":false},)"
      R"({"type":"text","text":"hé\n"},{"type":"move","x":-2147483648,"y":2147483647}],"screen":)",
      R"(,"agent":true})");
  static const std::string status_text = screen_in(
      R"({"type":"status","screen":)",
      R"(,"codec":"h264","encoder":"libopenh264","width":1280,"height":720,"max_bitrate":8000000,)"
      R"("quality":{"local_cursor":true,"quality":80,"max_bitrate":20000000,"fps":0,"scale":0.5,)"
      R"("encoder_options":"preset=fast"}})");
  static const std::string reply_text = screen_in(
      R"({"type":"reply","id":12,"ok":true,"bytes":48213,"capture":{"screen":)",
      R"(,"width":640,"height":360,"region":{"x":-10,"y":20,"width":300,"height":200},)"
      R"("frame":12,"started_at":1765929600000,"completed_at":1765929600040,"after":0}})");
  static const std::string quiet_status_text =
      screen_in(R"({"type":"status","screen":)",
                R"(,"codec":"av1","encoder":"x","width":2,"height":2,"max_bitrate":100000,)"
                R"("quality":{}})");
  static const std::vector<Golden<Control>> goldens = {
      {"ping request", request(7, action::Ping{}), R"({"type":"request","id":7,"op":"ping"})"},
      {"largest id", request(18446744073709551615u, action::Doctor{}),
       R"({"type":"request","id":18446744073709551615,"op":"doctor"})"},
      {"read clipboard", request(0, action::ReadClipboard{}),
       R"({"type":"request","id":0,"op":"read_clipboard"})"},
      {"describe", request(2, action::Describe{}), R"({"type":"request","id":2,"op":"describe"})"},
      {"close", request(3, action::Close{}), R"({"type":"request","id":3,"op":"close"})"},
      {"input",
       request(1,
               action::Input{.events = {input::Move{640, 360}, input::Button{Button::kLeft, true},
                                        input::Button{Button::kRight, false},
                                        input::Button{Button::kMiddle, true}, input::Scroll{0, -3},
                                        input::Key{"Ctrl", false}, input::Text{"h\xC3\xA9\n"},
                                        input::Move{std::numeric_limits<std::int32_t>::min(),
                                                    std::numeric_limits<std::int32_t>::max()}},
                             .screen = kScreen,
                             .agent = true}),
       input_text},
      {"input without events", request(2, action::Input{}),
       R"({"type":"request","id":2,"op":"input","events":[]})"},
      {"clipboard op", request(3, action::Clipboard{clipboard::Png{"iVBORw0KGgo="}}),
       R"({"type":"request","id":3,"op":"clipboard","content":{"png":"iVBORw0KGgo="}})"},
      {"clipboard op with empty text", request(3, action::Clipboard{clipboard::Text{""}}),
       R"({"type":"request","id":3,"op":"clipboard","content":{"text":""}})"},
      {"accessibility null", request(4, action::Accessibility{nullptr}),
       R"({"type":"request","id":4,"op":"accessibility","request":null})"},
      {"accessibility query", request(4, action::Accessibility{query()}),
       R"({"type":"request","id":4,"op":"accessibility","request":{"a":[1,-2,2.5,"x",true,null],"z":{}}})"},
      {"open", request(5, action::Open{"https://example.org/"}),
       R"({"type":"request","id":5,"op":"open","target":"https://example.org/"})"},
      {"screenshot", request(9, action::Screenshot{}),
       R"({"type":"request","id":9,"op":"screenshot"})"},
      {"screenshot of a region", request(9, action::Screenshot{bridge::Region{-10, 20, 300, 200}}),
       R"({"type":"request","id":9,"op":"screenshot","region":{"x":-10,"y":20,"width":300,"height":200}})"},
      {"text", request(10, action::Text{}),
       R"({"type":"request","id":10,"op":"text","image":false})"},
      {"text of a region", request(10, action::Text{bridge::Region{0, 0, 1, 1}, true}),
       R"({"type":"request","id":10,"op":"text","region":{"x":0,"y":0,"width":1,"height":1},"image":true})"},
      {"stream", request(8, action::Stream{true, false}),
       R"({"type":"request","id":8,"op":"stream","video":true,"audio":false})"},
      {"quality unset", request(11, Quality{}), R"({"type":"request","id":11,"op":"quality"})"},
      {"quality partly set", request(11, Quality{.quality = 70, .fps = 0}),
       R"({"type":"request","id":11,"op":"quality","quality":70,"fps":0})"},
      {"quality", request(11, all_settings()),
       R"({"type":"request","id":11,"op":"quality","local_cursor":true,"quality":80,)"
       R"("max_bitrate":20000000,"fps":0,"scale":0.5,"encoder_options":"preset=fast"})"},
      {"clipboard text", Clipboard{clipboard::Text{"a\"b"}},
       R"({"type":"clipboard","text":"a\"b"})"},
      {"clipboard png", Clipboard{clipboard::Png{""}}, R"({"type":"clipboard","png":""})"},
      {"reply", control::Reply{.id = 9, .ok = true},
       R"({"type":"reply","id":9,"ok":true,"bytes":0})"},
      {"failed reply",
       control::Reply{.id = 9, .ok = false, .error = "this session lacks the Control scope"},
       R"({"type":"reply","id":9,"ok":false,"error":"this session lacks the Control scope","bytes":0})"},
      {"reply with a capture",
       control::Reply{.id = 12,
                      .ok = true,
                      .bytes = 48213,
                      .capture = bridge::Capture{.screen = kScreen,
                                                 .width = 640,
                                                 .height = 360,
                                                 .region = bridge::Region{-10, 20, 300, 200},
                                                 .frame = 12,
                                                 .started_at = 1765929600000,
                                                 .completed_at = 1765929600040}},
       reply_text},
      {"status", Status{kScreen, Codec::kH264, "libopenh264", 1280, 720, 8000000, all_settings()},
       status_text},
      {"status with nothing set", Status{kScreen, Codec::kAv1, "x", 2, 2, 100000, Quality{}},
       quiet_status_text},
      {"no cursor", control::Cursor{}, R"({"type":"cursor","cursor":null})"},
      {"cursor", control::Cursor{arrow()},
       R"({"type":"cursor","cursor":{"x":10.0,"y":20.5,"hotspot_x":0.0,"hotspot_y":0.0,)"
       R"("width":24.0,"height":24.0}})"},
      {"cursor with an image and float forms",
       control::Cursor{Cursor{1e16, 1e-6, -0.0, 0.00001, 1e15, 1.5e-7, "iVBORw0KGgo="}},
       R"({"type":"cursor","cursor":{"x":1e+16,"y":1e-6,"hotspot_x":-0.0,"hotspot_y":0.00001,)"
       R"("width":1000000000000000.0,"height":1.5e-7,"png":"iVBORw0KGgo="}})"},
  };
  return goldens;
}

}  // namespace testing

namespace {

TEST(Control, GoldenMessagesRoundTrip) {
  for (const auto& g : testing::control_goldens())
    testing::expect_golden(g);
}

// Texts that read, and the message each gives.
TEST(Control, ReadsEveryAcceptedForm) {
  const struct {
    std::string_view text;
    Control value;
  } cases[] = {
      {R"({"op":"ping","id":7,"type":"request"})", request(7, action::Ping{})},
      {R"({"type":"request","id":7,"op":8})", request(7, action::Ping{})},
      {R"({"type":"request","id":7,"op":0,"events":[]})", request(7, action::Input{})},
      {R"({"type":"request","id":7,"op":12,"x":{"deep":[1]}})", request(7, action::Doctor{})},
      // Keys that neither the request nor its op knows are dropped.
      {R"({"type":"request","id":1,"op":"open","target":"t","extra":[1,2],"video":"no"})",
       request(1, action::Open{"t"})},
      {R"({"type":"request","id":9,"op":"screenshot","region":null})",
       request(9, action::Screenshot{})},
      {R"({"type":"request","id":9,"op":"screenshot","region":[-1,2,3,4]})",
       request(9, action::Screenshot{bridge::Region{-1, 2, 3, 4}})},
      {R"({"type":"request","id":10,"op":"text"})", request(10, action::Text{})},
      {R"({"type":"request","id":1,"op":"input","agent":false,"events":[]})",
       request(1, action::Input{})},
      {R"({"type":"request","id":11,"op":"quality","quality":null,"scale":1})",
       request(11, Quality{.scale = 1.0})},
      {R"({"type":"request","id":11,"op":"quality","quality":150,"scale":0})",
       request(11, Quality{.quality = 150, .scale = 0.0})},
      {R"({"type":"request","id":4,"op":"accessibility","request":{"z":1,"a":2}})",
       request(4, action::Accessibility{json::Value::Object{{"a", 2}, {"z", 1}}})},
      // Input events: tag anywhere or by index, keys of other variants ignored, array form.
      {R"({"type":"request","id":1,"op":"input","events":[{"x":1,"down":true,"y":2,"type":"move"},)"
       R"({"type":3,"key":"a","down":false},["move",10,20],["text",""],)"
       R"({"type":"button","button":{"right":null},"down":true},)"
       R"({"type":"button","button":{"middle":{}},"down":false}]})",
       request(1, action::Input{.events = {input::Move{1, 2}, input::Key{"a", false},
                                           input::Move{10, 20}, input::Text{""},
                                           input::Button{Button::kRight, true},
                                           input::Button{Button::kMiddle, false}}})},
      {R"({"type":"clipboard","png":"iVBOR"})", Clipboard{clipboard::Png{"iVBOR"}}},
      {R"({"type":"reply","id":9,"ok":true})", control::Reply{.id = 9, .ok = true}},
      {R"({"type":"reply","id":9,"ok":true,"error":null,"capture":null})",
       control::Reply{.id = 9, .ok = true}},
      {R"(["reply",5,true])", control::Reply{.id = 5, .ok = true}},
      {R"(["reply",5,false,"e",3])",
       control::Reply{.id = 5, .ok = false, .error = "e", .bytes = 3}},
      {R"({"type":"cursor"})", control::Cursor{}},
      {R"({"type":"cursor","cursor":null})", control::Cursor{}},
      {R"(["cursor",null])", control::Cursor{}},
      {R"({"type":"cursor","cursor":[10,20.5,0,0,24,24]})", control::Cursor{arrow()}},
      {R"({"type":"cursor","cursor":{"x":10,"y":20.5,"hotspot_x":0,"hotspot_y":0,"width":24,"height":24,"png":null}})",
       control::Cursor{arrow()}},
      {R"({"type":"status","screen":[7,1280,720,2560,1440],"codec":{"h265":null},"encoder":"e",)"
       R"("width":2,"height":2,"max_bitrate":1,"quality":[true]})",
       Status{kScreen, Codec::kH265, "e", 2, 2, 1, Quality{.local_cursor = true}}},
      {R"(["status",[7,1280,720,2560,1440],"av1","e",2,2,1,[]])",
       Status{kScreen, Codec::kAv1, "e", 2, 2, 1, Quality{}}},
  };
  for (const auto& c : cases) {
    const auto read = json::from_text<Control>(c.text);
    ASSERT_TRUE(read.ok()) << c.text << ": " << read.error().text();
    EXPECT_TRUE(read.value() == c.value) << c.text << " read as " << json::to_string(read.value());
  }
}

TEST(Control, RefusesWithTheReadersTexts) {
  testing::expect_refusals<Control>({
      {"null", "invalid type: null, expected internally tagged enum Control at line 1 column 4"},
      {R"({"type":0})",
       "invalid type: integer `0`, expected variant identifier at line 1 column 9"},
      {R"({"type":"Request"})",
       "unknown variant `Request`, expected one of `request`, `clipboard`, `reply`, `status`, "
       "`cursor` at line 1 column 17"},
      {"[]", "missing field `type` at line 1 column 2"},
      {R"({"id":1,"op":"ping"})", "missing field `type` at line 1 column 20"},
      {R"({"type":"request","id":1,"op":"ping","type":"reply"})",
       "duplicate field `type` at line 1 column 43"},
      {R"(["request",5])", "invalid type: sequence, expected struct variant Control::Request"},
      {R"({"type":"request","op":"ping"})", "missing field `id`"},
      {R"({"type":"request"})", "missing field `id`"},
      {R"({"type":"request","op":"nope"})", "missing field `id`"},
      {R"({"type":"request","id":1,"id":2,"op":"ping"})", "duplicate field `id`"},
      {R"({"type":"request","id":-1,"op":"ping"})", "invalid value: integer `-1`, expected u64"},
      {R"({"type":"request","id":1})", "missing field `op`"},
      {R"({"type":"request","id":1,"op":"ping","op":"close"})", "duplicate field `op`"},
      {R"({"type":"request","id":1,"op":"Ping"})",
       "unknown variant `Ping`, expected one of `input`, `clipboard`, `read_clipboard`, "
       "`describe`, `accessibility`, `open`, `screenshot`, `text`, `ping`, `close`, `stream`, "
       "`quality`, `doctor`"},
      {R"({"type":"request","id":1,"op":13})",
       "invalid value: integer `13`, expected variant index 0 <= i < 13"},
      {R"({"type":"request","id":1,"op":-1})",
       "invalid type: integer `-1`, expected variant identifier"},
      {R"({"type":"request","id":1,"op":1.0})",
       "invalid type: floating point `1.0`, expected variant identifier"},
      {R"({"type":"request","id":1,"op":null})", "invalid type: null, expected variant identifier"},
      {R"({"type":"request","id":1,"op":true})",
       "invalid type: boolean `true`, expected variant identifier"},
      {R"({"type":"request","id":1,"op":[]})",
       "invalid type: sequence, expected variant identifier"},
      {R"({"type":"request","id":1,"op":{}})", "invalid type: map, expected variant identifier"},
      {R"({"type":"request","id":1,"op":"input"})", "missing field `events`"},
      {R"({"type":"request","id":1,"op":"clipboard"})", "missing field `content`"},
      {R"({"type":"request","id":1,"op":"accessibility"})", "missing field `request`"},
      {R"({"type":"request","id":1,"op":"open"})", "missing field `target`"},
      {R"({"type":"request","id":1,"op":"stream"})", "missing field `video`"},
      {R"({"type":"request","id":1,"op":"stream","video":true})", "missing field `audio`"},
      {R"({"type":"request","id":1,"op":"stream","video":true,"audio":1})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"type":"request","id":1,"op":"open","target":"a","target":"b"})",
       "duplicate field `target`"},
      {R"({"type":"request","id":1,"op":"text","image":null})",
       "invalid type: null, expected a boolean"},
      {R"({"type":"request","id":1,"op":"input","events":[],"agent":null})",
       "invalid type: null, expected a boolean"},
      {R"({"type":"request","id":1,"op":"screenshot","region":{"x":0,"y":0,"width":-10,"height":1}})",
       "invalid value: integer `-10`, expected u32"},
      {R"({"type":"request","id":1,"op":"quality","quality":-1})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"type":"request","id":1,"op":"quality","scale":"1"})",
       R"(invalid type: string "1", expected f64)"},
      {R"({"type":"request","id":1,"op":"quality","local_cursor":1})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"type":"request","id":1,"op":"quality","fps":0,"fps":1})", "duplicate field `fps`"},
      {R"({"type":"reply","ok":true})", "missing field `id`"},
      {R"({"type":"reply","id":1})", "missing field `ok`"},
      {R"({"type":"reply","id":1,"ok":true,"bytes":null})", "invalid type: null, expected u64"},
      {R"({"type":"reply","id":1,"ok":true,"ok":false})", "duplicate field `ok`"},
      {R"(["reply",5])",
       "invalid length 1, expected struct variant Control::Reply with 5 elements"},
      {R"(["reply",1,true,null,0,null,1])", "invalid length 6, expected 5 elements in sequence"},
      {R"(["cursor"])", "invalid length 0, expected struct variant Control::Cursor with 1 element"},
      {R"(["cursor",null,1])", "invalid length 2, expected 1 element in sequence"},
      {R"({"type":"cursor","cursor":null,"cursor":null})", "duplicate field `cursor`"},
      {R"({"type":"cursor","cursor":{"x":1}})", "missing field `y`"},
      {R"({"type":"cursor","cursor":{}})", "missing field `x`"},
      {R"({"type":"cursor","cursor":[1,2,3,4,5]})",
       "invalid length 5, expected struct Cursor with 7 elements"},
      {R"({"type":"cursor","cursor":[1,2,3,4,5,6,null,8]})",
       "invalid length 8, expected 7 elements in sequence"},
      {R"({"type":"cursor","cursor":{"x":null,"y":1,"hotspot_x":1,"hotspot_y":1,"width":1,"height":1}})",
       "invalid type: null, expected f64"},
      {R"({"type":"cursor","cursor":{"x":"1"}})", R"(invalid type: string "1", expected f64)"},
      {R"({"type":"cursor","cursor":5})", "invalid type: integer `5`, expected struct Cursor"},
      {R"({"type":"status"})", "missing field `screen`"},
      {R"({"type":"status","screen":[7,1280,720,2560,1440],"codec":"h264","encoder":"e","width":2,"height":2,"max_bitrate":1})",
       "missing field `quality`"},
      {R"(["status",[7,1280,720,2560,1440],"av1","e",2,2,1])",
       "invalid length 6, expected struct Status with 7 elements"},
      {R"(["status",[7,1280,720,2560,1440],"av1","e",2,2,1,{},0])",
       "invalid length 8, expected 7 elements in sequence"},
      {R"(["status",[7,1280,720,2560,1440],"av1","e",2,2,1,[null,null,null,null,null,null,null]])",
       "invalid length 7, expected 6 elements in sequence"},
      {R"(["status",[7,1280,720,2560],"av1","e",2,2,1,{}])",
       "invalid length 4, expected struct Screen with 5 elements"},
      {R"({"type":"status","screen":5})", "invalid type: integer `5`, expected struct Screen"},
      {R"({"type":"status","quality":"q"})",
       R"(invalid type: string "q", expected struct Quality)"},
  });
}

// A clipboard holds exactly one key, so the "clipboard" message allows nothing beside "type".
TEST(Control, ClipboardsHoldExactlyOneKey) {
  testing::expect_refusals<Control>({
      {R"({"type":"clipboard"})", "invalid value: map, expected map with a single key"},
      {R"({"type":"clipboard","text":"a","png":"b"})",
       "invalid value: map, expected map with a single key"},
      {R"({"type":"clipboard","text":"a","extra":1})",
       "invalid value: map, expected map with a single key"},
      {R"({"type":"clipboard","Text":"a"})", "unknown variant `Text`, expected `text` or `png`"},
      {R"({"type":"clipboard","text":null})", "invalid type: null, expected a string"},
      {R"({"type":"clipboard","text":5})", "invalid type: integer `5`, expected a string"},
      {R"(["clipboard","text"])", "invalid type: sequence, expected string or map"},
      {R"({"type":"request","id":3,"op":"clipboard","content":"text"})",
       "invalid type: unit variant, expected newtype variant"},
      {R"({"type":"request","id":3,"op":"clipboard","content":5})",
       "invalid type: integer `5`, expected string or map"},
      {R"({"type":"request","id":3,"op":"clipboard","content":{"text":"a","png":"b"}})",
       "invalid value: map, expected map with a single key"},
  });
  // The reply payload of "read_clipboard" is an optional clipboard read straight from text.
  using Payload = std::optional<Clipboard>;
  const auto none = json::from_text<Payload>("null");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none.value().has_value());
  EXPECT_EQ(json::to_string(Payload{}), "null");
  EXPECT_EQ(json::to_string(Payload{clipboard::Text{"x"}}), R"({"text":"x"})");
  testing::expect_refusals<Payload>({
      {R"({"text":"x"})", "read"},
      {R"({"png":""})", "read"},
      {"5", "expected value at line 1 column 1"},
      {"{}", "expected value at line 1 column 2"},
      {R"({"text":"a","png":"b"})", "expected value at line 1 column 11"},
      {R"({"text":null})", "invalid type: null, expected a string at line 1 column 12"},
      {R"("text")", "invalid type: unit variant, expected newtype variant at line 1 column 6"},
      {R"({"Text":"a"})", "unknown variant `Text`, expected `text` or `png` at line 1 column 7"},
  });
}

TEST(Input, RefusesWithTheReadersTexts) {
  const auto in_request = [](std::string_view events) {
    return std::string(R"({"type":"request","id":1,"op":"input","events":)") + std::string(events) +
           "}";
  };
  const struct {
    std::string_view events;
    std::string_view error;
  } cases[] = {
      {"{}", "invalid type: map, expected a sequence"},
      {"null", "invalid type: null, expected a sequence"},
      {"[5]", "invalid type: integer `5`, expected internally tagged enum Input"},
      {"[[]]", "missing field `type`"},
      {R"([{"x":1}])", "missing field `type`"},
      {R"([{"type":"move","type":"move","x":1,"y":2}])", "duplicate field `type`"},
      {R"([{"type":"Move"}])",
       "unknown variant `Move`, expected one of `move`, `button`, `scroll`, `key`, `text`"},
      {R"([{"type":5}])", "invalid value: integer `5`, expected variant index 0 <= i < 5"},
      {R"([{"type":-1}])", "invalid type: integer `-1`, expected variant identifier"},
      {R"([{"type":null}])", "invalid type: null, expected variant identifier"},
      {R"([{"type":"move"}])", "missing field `x`"},
      {R"([{"type":"move","x":1}])", "missing field `y`"},
      {R"([{"type":"button","down":true}])", "missing field `button`"},
      {R"([{"type":"button","button":"left"}])", "missing field `down`"},
      {R"([{"type":"scroll","dy":1}])", "missing field `dx`"},
      {R"([{"type":"scroll","dx":1}])", "missing field `dy`"},
      {R"([{"type":"key","down":true}])", "missing field `key`"},
      {R"([{"type":"key","key":"a"}])", "missing field `down`"},
      {R"([{"type":"text"}])", "missing field `text`"},
      {R"([{"type":"move","x":1,"x":2,"y":3}])", "duplicate field `x`"},
      {R"([["text"]])", "invalid length 0, expected struct variant Input::Text with 1 element"},
      {R"([["move",1]])", "invalid length 1, expected struct variant Input::Move with 2 elements"},
      {R"([["button"]])",
       "invalid length 0, expected struct variant Input::Button with 2 elements"},
      {R"([["scroll",1]])",
       "invalid length 1, expected struct variant Input::Scroll with 2 elements"},
      {R"([["key","a"]])", "invalid length 1, expected struct variant Input::Key with 2 elements"},
      {R"([["move",1,2,3]])", "invalid length 3, expected 2 elements in sequence"},
      {R"([["text","a","b"]])", "invalid length 2, expected 1 element in sequence"},
      {R"([{"type":"move","x":2147483648,"y":0}])",
       "invalid value: integer `2147483648`, expected i32"},
      {R"([{"type":"move","x":-2147483649,"y":0}])",
       "invalid value: integer `-2147483649`, expected i32"},
      {R"([{"type":"move","x":1.5,"y":0}])", "invalid type: floating point `1.5`, expected i32"},
      {R"([{"type":"key","key":"a","down":"yes"}])",
       R"(invalid type: string "yes", expected a boolean)"},
      {R"([{"type":"text","text":1}])", "invalid type: integer `1`, expected a string"},
      {R"([{"type":"button","button":"Left","down":true}])",
       "unknown variant `Left`, expected one of `left`, `middle`, `right`"},
      {R"([{"type":"button","button":0,"down":true}])",
       "invalid type: integer `0`, expected string or map"},
      {R"([{"type":"button","button":{},"down":true}])",
       "invalid value: map, expected map with a single key"},
      {R"([{"type":"button","button":{"left":null,"right":null},"down":true}])",
       "invalid value: map, expected map with a single key"},
      {R"([{"type":"button","button":{"right":1},"down":true}])",
       "invalid type: integer `1`, expected unit"},
      // The first event that fails ends the read.
      {R"([{"type":"move","x":1,"y":2},{"type":"text"},{"type":"Move"}])", "missing field `text`"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(testing::read_error<Control>(in_request(c.events)), c.error) << c.events;
}

// The agent REPL's host reads a button from a JSON value: the one-key form needs null there.
TEST(Input, ButtonsFromJsonValues) {
  const auto read = [](json::Value v) {
    const auto b = json::from_value<Button>(v);
    return b.ok() ? std::string(json::Codec<Button>::name(b.value())) : b.error().text();
  };
  EXPECT_EQ(read("middle"), "middle");
  EXPECT_EQ(read(json::Value::Object{{"right", nullptr}}), "right");
  EXPECT_EQ(read(json::Value::Object{{"right", json::Value::Object{}}}),
            "invalid type: map, expected unit");
  EXPECT_EQ(read(json::Value::Object{}), "invalid value: map, expected map with a single key");
  EXPECT_EQ(read(0), "invalid type: integer `0`, expected string or map");
}

// A number that is not finite has no JSON form; the peer must still be able to read the message.
TEST(Cursor, NonFiniteNumbersAreWrittenAsTheNearestFiniteValue) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const Control message = control::Cursor{Cursor{.x = kInf,
                                                 .y = -kInf,
                                                 .hotspot_x = std::nan(""),
                                                 .hotspot_y = 1,
                                                 .width = 24,
                                                 .height = 24,
                                                 .png = "iVBOR"}};
  const std::string text = json::to_string(message);
  EXPECT_EQ(text, R"({"type":"cursor","cursor":{"x":1.7976931348623157e+308,)"
                  R"("y":-1.7976931348623157e+308,"hotspot_x":0.0,"hotspot_y":1.0,"width":24.0,)"
                  R"("height":24.0,"png":"iVBOR"}})");
  const auto back = json::from_text<Control>(text);
  ASSERT_TRUE(back.ok()) << back.error().text();
  const auto& cursor = std::get<control::Cursor>(back.value()).cursor;
  ASSERT_TRUE(cursor.has_value());
  EXPECT_EQ(cursor->x, std::numeric_limits<double>::max());
  EXPECT_EQ(cursor->y, std::numeric_limits<double>::lowest());
  EXPECT_EQ(cursor->png, "iVBOR");
  EXPECT_EQ(json::to_string(*cursor),
            json::to_string(std::get<control::Cursor>(message).cursor.value()));
}

TEST(Status, WritesIntoAJsonValueWithSortedKeys) {
  const Status status{kScreen, Codec::kH264, "e", 2, 2, 1, Quality{.quality = 70}};
  EXPECT_EQ(json::to_value(status).to_string(),
            R"({"codec":"h264","encoder":"e","height":2,"max_bitrate":1,"quality":{"quality":70},)"
            R"("screen":{"height":720,"id":7,"pixel_height":1440,"pixel_width":2560,"width":1280},)"
            R"("width":2})");
  EXPECT_EQ(json::to_value(std::optional<Status>{}).to_string(), "null");
}

}  // namespace
}  // namespace vornalith
