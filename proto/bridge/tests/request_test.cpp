// Requests from the service to the bridge: their exact bytes, and how the bridge reads them.
#include "proto/bridge/request.hpp"

#include <algorithm>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "proto/bridge/frame.hpp"

namespace vornalith::bridge {
namespace {

const Screen kRequestScreen{1, 1280, 720, 2560, 1440};
const VideoSettings kSettings{
    true, Encoder{Codec::kH264, "x264", false}, 1280, 720, 30, 80, 4000000, "", true};

struct RequestGolden {
  Request request;
  std::string_view json;
};

const RequestGolden kRequestGolden[] = {
    {request::WatchClipboard{true}, R"({"type":"watch_clipboard","enabled":true})"},
    {request::SetClipboard{4, clipboard::Text{"hi"}},
     R"({"type":"set_clipboard","id":4,"content":{"text":"hi"}})"},
    {request::SetClipboard{5, clipboard::Png{"iVBORw0KGgo="}},
     R"({"type":"set_clipboard","id":5,"content":{"png":"iVBORw0KGgo="}})"},
    {request::ReadClipboard{7}, R"({"type":"read_clipboard","id":7})"},
    {request::Video{1, kSettings},
     R"({"type":"video","stream":1,"settings":{"local_cursor":true,"encoder":{"codec":"h264",)"
     R"("name":"x264","hardware":false},"width":1280,"height":720,"fps":30,"quality":80,)"
     R"("max_bitrate":4000000,"options":"","h264_high":true}})"},
    {request::Audio{2}, R"({"type":"audio","stream":2})"},
    {request::Stop{2}, R"({"type":"stop","stream":2})"},
    {request::Keyframe{1}, R"({"type":"keyframe","stream":1})"},
    {request::Congested{1, true}, R"({"type":"congested","stream":1,"congested":true})"},
    {request::Refresh{1}, R"({"type":"refresh","stream":1})"},
    {request::Bandwidth{1, 2500000},
     R"({"type":"bandwidth","stream":1,"bits_per_second":2500000})"},
    {request::Screenshot{12, std::nullopt, Region{0, 0, 640, 480}, false},
     R"({"type":"screenshot","id":12,"size":null,"region":{"x":0,"y":0,"width":640,)"
     R"("height":480},"text":false})"},
    {request::Screenshot{13, request::Size{800, 600}, std::nullopt, true},
     R"({"type":"screenshot","id":13,"size":[800,600],"region":null,"text":true})"},
    {request::Input{13, 2, {input::Move{10, 20}}, std::nullopt},
     R"({"type":"input","id":13,"owner":2,"events":[{"type":"move","x":10,"y":20}],)"
     R"("screen":null})"},
    {request::Input{14, 3, {}, kRequestScreen},
     R"({"type":"input","id":14,"owner":3,"events":[],"screen":{"id":1,"width":1280,)"
     R"("height":720,"pixel_width":2560,"pixel_height":1440}})"},
    {request::Release{2}, R"({"type":"release","owner":2})"},
    {request::CheckInput{5}, R"({"type":"check_input","id":5})"},
    {request::ComputerUse{3, json::Value::Object{{"role", "button"}, {"depth", 2}}},
     R"({"type":"computer_use","id":3,"request":{"depth":2,"role":"button"}})"},
    {request::ComputerUse{4, json::Value()}, R"({"type":"computer_use","id":4,"request":null})"},
};

TEST(Request, GoldenBytesAndBack) {
  for (const RequestGolden& g : kRequestGolden) {
    EXPECT_EQ(json::to_string(g.request), g.json);
    auto back = json::from_text<Request>(g.json);
    ASSERT_TRUE(back.ok()) << g.json << ": " << back.error().text();
    EXPECT_EQ(*back, g.request) << g.json;
  }
}

TEST(Request, FramedWithEmptyPayload) {
  Bytes out;
  MemorySink sink(out);
  ASSERT_TRUE(write(sink, Request{request::ReadClipboard{7}}, {}).ok());
  std::string_view json = R"({"type":"read_clipboard","id":7})";
  Bytes want(4 + json.size() + 4, 0);
  want[0] = 0x20;
  std::copy(json.begin(), json.end(), want.begin() + 4);
  EXPECT_EQ(out, want);

  MemorySource in(out);
  auto frame = read<Request>(in);
  ASSERT_TRUE(frame.ok()) << frame.error().text();
  ASSERT_TRUE(*frame);
  EXPECT_EQ((*frame)->message, Request{request::ReadClipboard{7}});
  EXPECT_TRUE((*frame)->payload.empty());
}

TEST(Request, ReadingForms) {
  struct Case {
    std::string_view text;
    Request want;
  };
  const Case cases[] = {
      {R"({"id":5,"type":"read_clipboard"})", request::ReadClipboard{5}},
      {R"({"type":"screenshot","id":1,"text":false})", request::Screenshot{1, {}, {}, false}},
      {R"({"type":"input","id":1,"owner":1,"events":[]})", request::Input{1, 1, {}, {}}},
      {R"({"type":"computer_use","id":3,"request":null})", request::ComputerUse{3, {}}},
      {R"(["release",2])", request::Release{2}},
      {R"(["screenshot",1,[2,3],null,true])",
       request::Screenshot{1, request::Size{2, 3}, {}, true}},
      {R"({"type":"keyframe","stream":1,"extra":{"type":"x"}})", request::Keyframe{1}},
  };
  for (const Case& c : cases) {
    auto got = json::from_text<Request>(c.text);
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(Request, ReadingErrors) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  const Case cases[] = {
      {R"({"type":"screenshot","id":1})", "missing field `text`"},
      {R"({"type":"screenshot","text":true})", "missing field `id`"},
      {R"({"type":"input","id":1,"owner":1})", "missing field `events`"},
      {R"({"type":"input"})", "missing field `id`"},
      {R"({"type":"computer_use","id":3})", "missing field `request`"},
      {R"({"type":"video","stream":1})", "missing field `settings`"},
      {R"({"type":"set_clipboard"})", "missing field `id`"},
      {R"({"type":"bandwidth","stream":1,"bits_per_second":-1})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"type":"release","owner":1,"owner":2})", "duplicate field `owner`"},
      {R"({"type":"pause"})",
       "unknown variant `pause`, expected one of `watch_clipboard`, `set_clipboard`, "
       "`read_clipboard`, `video`, `audio`, `stop`, `keyframe`, `congested`, `refresh`, "
       "`bandwidth`, `screenshot`, `input`, `release`, `check_input`, `computer_use` "
       "at line 1 column 15"},
      {R"({"id":1})", "missing field `type` at line 1 column 8"},
      {"5",
       "invalid type: integer `5`, expected internally tagged enum Request at line 1 column 1"},
      {R"({"type":5})",
       "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
      {R"(["release"])",
       "invalid length 0, expected struct variant Request::Release with 1 element"},
      {R"(["screenshot",1])",
       "invalid length 1, expected struct variant Request::Screenshot with 4 elements"},
      {R"(["release",1,2])", "invalid length 2, expected 1 element in sequence"},
      {R"({"type":"screenshot","id":1,"text":false,"size":[1]})",
       "invalid length 1, expected a tuple of size 2"},
      {R"({"type":"screenshot","id":1,"text":false,"size":[1,2,3]})",
       "invalid length 3, expected 2 elements in sequence"},
      {R"({"type":"screenshot","id":1,"text":false,"size":{"width":1,"height":2}})",
       "invalid type: map, expected a tuple of size 2"},
      {R"({"type":"screenshot","id":1,"text":false,"size":[1,-2]})",
       "invalid value: integer `-2`, expected u32"},
      {R"({"type":"input","id":1,"owner":1,"events":[{"type":"jump"}]})",
       "unknown variant `jump`, expected one of `move`, `button`, `scroll`, `key`, `text`"},
      {R"({"type":"set_clipboard","id":1,"content":{"text":"a","png":"b"}})",
       "invalid value: map, expected map with a single key"},
  };
  for (const Case& c : cases) {
    auto got = json::from_text<Request>(c.text);
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.error().text(), c.want) << c.text;
  }
}

}  // namespace
}  // namespace vornalith::bridge
