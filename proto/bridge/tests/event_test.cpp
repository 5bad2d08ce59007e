// Events from the bridge to the service: their exact bytes, how the service reads them, and how a
// frame's JSON part and payload come through bridge::read.
#include "proto/bridge/event.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "proto/bridge/frame.hpp"

namespace vornalith::bridge {
namespace {

const Screen kEventScreen{1, 1280, 720, 1280, 720};
const Capture kCapture{kEventScreen, 1280, 720, std::nullopt, 9, 1700000000000, 1700000000000, 0};

struct EventGolden {
  Event event;
  std::string_view json;
};

const EventGolden kEventGolden[] = {
    {event::Display{kEventScreen},
     R"({"type":"display","screen":{"id":1,"width":1280,"height":720,"pixel_width":1280,)"
     R"("pixel_height":720}})"},
    {event::Completed{7, std::nullopt, {}}, R"({"type":"completed","id":7,"error":null})"},
    {event::Completed{
         8, OperationError{OperationError::Outcome::kRejected, "input queue is full"}, {0, 1}},
     R"({"type":"completed","id":8,"error":{"outcome":"rejected","message":"input queue is full"},)"
     R"("failed":[0,1]})"},
    {event::Started{3}, R"({"type":"started","stream":3})"},
    {event::Clipboard{clipboard::Text{"copied"}},
     R"({"type":"clipboard","content":{"text":"copied"}})"},
    {event::ClipboardRead{4, clipboard::Png{"aGk="}, std::nullopt},
     R"({"type":"clipboard_read","id":4,"content":{"png":"aGk="},"error":null})"},
    {event::ClipboardRead{5, std::nullopt, "no clipboard"},
     R"({"type":"clipboard_read","id":5,"content":null,"error":"no clipboard"})"},
    {event::Ready{Screen{}, {}, {}},
     R"({"type":"ready","screen":{"id":0,"width":0,"height":0,"pixel_width":0,"pixel_height":0},)"
     R"("encoders":[],"missing":[]})"},
    {event::Ready{
         kEventScreen, {Encoder{Codec::kH264, "x264", false}}, {Permission::accessibility}},
     R"({"type":"ready","screen":{"id":1,"width":1280,"height":720,"pixel_width":1280,)"
     R"("pixel_height":720},"encoders":[{"codec":"h264","name":"x264","hardware":false}],)"
     R"("missing":["accessibility"]})"},
    {event::Packet{3, 180000, 1700000000000000, false},
     R"({"type":"packet","stream":3,"pts":180000,"captured_at":1700000000000000,)"
     R"("keyframe":false})"},
    {event::Cursor{1, std::nullopt}, R"({"type":"cursor","stream":1,"cursor":null})"},
    {event::Cursor{1, vornalith::Cursor{10, 20.5, 1, 2, 32, 32, std::nullopt}},
     R"({"type":"cursor","stream":1,"cursor":{"x":10.0,"y":20.5,"hotspot_x":1.0,)"
     R"("hotspot_y":2.0,"width":32.0,"height":32.0}})"},
    {event::Ended{5, "too many media streams", false},
     R"({"type":"ended","stream":5,"error":"too many media streams","capture":false})"},
    {event::Screenshot{9, kCapture, std::nullopt, std::nullopt},
     R"({"type":"screenshot","id":9,"capture":{"screen":{"id":1,"width":1280,"height":720,)"
     R"("pixel_width":1280,"pixel_height":720},"width":1280,"height":720,"frame":9,)"
     R"("started_at":1700000000000,"completed_at":1700000000000,"after":0}})"},
    {event::Screenshot{6, std::nullopt, "no screen", std::nullopt},
     R"({"type":"screenshot","id":6,"capture":null,"error":"no screen"})"},
    {event::Screenshot{10, std::nullopt, std::nullopt, std::vector<Line>{}},
     R"({"type":"screenshot","id":10,"capture":null,"text":[]})"},
    {event::Screenshot{11, std::nullopt, std::nullopt,
                       std::vector<Line>{Line{"OK", 1.5, 2, 30, 10, 0.5}}},
     R"({"type":"screenshot","id":11,"capture":null,"text":[{"text":"OK","x":1.5,"y":2.0,)"
     R"("width":30.0,"height":10.0,"confidence":0.5}]})"},
    {event::InputChecked{5, Check{Outcome::kOk, ""}},
     R"({"type":"input_checked","id":5,"check":{"result":"ok","detail":""}})"},
    {event::ComputerUse{5, json::Value::Array{1, "b"}, std::nullopt},
     R"({"type":"computer_use","id":5,"reply":[1,"b"]})"},
    {event::ComputerUse{6, std::nullopt, "denied"},
     R"({"type":"computer_use","id":6,"error":"denied"})"},
    {event::Released{2, {}}, R"({"type":"released","owner":2})"},
    {event::Released{std::nullopt, {}}, R"({"type":"released","owner":null})"},
    {event::Released{2, {input::Key{"Shift", false}, input::Button{Button::kLeft, false}}},
     R"({"type":"released","owner":2,"remaining":[{"type":"key","key":"Shift","down":false},)"
     R"({"type":"button","button":"left","down":false}]})"},
};

TEST(Event, GoldenBytesAndBack) {
  for (const EventGolden& g : kEventGolden) {
    EXPECT_EQ(json::to_string(g.event), g.json);
    auto back = json::from_text<Event>(g.json);
    ASSERT_TRUE(back.ok()) << g.json << ": " << back.error().text();
    EXPECT_EQ(*back, g.event) << g.json;
  }
}

TEST(Event, ReadingForms) {
  struct Case {
    std::string_view text;
    Event want;
  };
  const Case cases[] = {
      {R"({"stream":3,"type":"started"})", event::Started{3}},
      {R"({"type":"completed","id":7})", event::Completed{7, {}, {}}},
      {R"({"type":"ended","stream":4,"error":"x"})", event::Ended{4, "x", false}},
      {R"({"type":"released"})", event::Released{}},
      {R"({"type":"computer_use","id":5,"reply":null})", event::ComputerUse{5, {}, {}}},
      {R"({"type":"screenshot","id":6})", event::Screenshot{6, {}, {}, {}}},
      {R"(["started",3])", event::Started{3}},
      {R"(["ended",4,"x"])", event::Ended{4, "x", false}},
      {R"(["completed",7,null])", event::Completed{7, {}, {}}},
      {R"(["released",null])", event::Released{}},
      {R"({"type":"cursor","stream":1,"cursor":[1,2,3,4,5,6]})",
       event::Cursor{1, vornalith::Cursor{1, 2, 3, 4, 5, 6, std::nullopt}}},
  };
  for (const Case& c : cases) {
    auto got = json::from_text<Event>(c.text);
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(Event, ReadingErrors) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  const Case cases[] = {
      {R"({"type":"ended","stream":4})", "missing field `error`"},
      {R"({"type":"packet","stream":1,"pts":2,"captured_at":3})", "missing field `keyframe`"},
      {R"({"type":"packet"})", "missing field `stream`"},
      {R"({"type":"ready"})", "missing field `screen`"},
      {R"({"type":"input_checked"})", "missing field `id`"},
      {R"({"type":"packet","stream":1,"pts":-1,"captured_at":3,"keyframe":true})",
       "invalid value: integer `-1`, expected u64"},
      {R"(["packet",1,2,3])",
       "invalid length 3, expected struct variant Event::Packet with 4 elements"},
      {R"({"type":"resized"})",
       "unknown variant `resized`, expected one of `display`, `completed`, `started`, "
       "`clipboard`, `clipboard_read`, `ready`, `packet`, `cursor`, `ended`, `screenshot`, "
       "`input_checked`, `computer_use`, `released` at line 1 column 17"},
      {R"({"type":"started","type":"started","stream":1})",
       "duplicate field `type` at line 1 column 24"},
      {R"({"type":"started","stream":1,"stream":2})", "duplicate field `stream`"},
      {R"("started")",
       "invalid type: string \"started\", expected internally tagged enum Event "
       "at line 1 column 9"},
      {R"({"type":"completed","id":1,"error":{"outcome":"failed","message":"x"}})",
       "unknown variant `failed`, expected `rejected` or `unknown`"},
      {R"({"type":"completed","id":1,"failed":[-1]})", "invalid value: integer `-1`, expected u32"},
      {R"({"type":"ready","screen":[0,0,0,0,0],"encoders":[],"missing":["Accessibility"]})",
       "unknown variant `Accessibility`, expected one of `screen_recording`, `accessibility`, "
       "`administrator`"},
      {R"({"type":"screenshot","id":1,"text":[{"text":"a"}]})", "missing field `x`"},
      {R"({"type":"released","remaining":[{"type":"key","key":"a"}]})", "missing field `down`"},
  };
  for (const Case& c : cases) {
    auto got = json::from_text<Event>(c.text);
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.error().text(), c.want) << c.text;
  }
}

Bytes frame_of(std::string_view json, std::string_view payload) {
  Bytes out;
  MemorySink sink(out);
  EXPECT_TRUE(write_raw(sink, {reinterpret_cast<const std::uint8_t*>(json.data()), json.size()},
                        {reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()})
                  .ok());
  return out;
}

// The JSON part is read only after both parts were consumed, so a frame whose JSON fails leaves
// the stream at the next frame; the error's kind tells a JSON text that ended early from any
// other fault.
TEST(Event, FramesWithBadJsonKeepTheStreamInStep) {
  struct Case {
    std::string_view json;
    IoErrorKind kind;
    std::string_view text;
  };
  const Case cases[] = {
      {"", IoErrorKind::kUnexpectedEof, "EOF while parsing a value at line 1 column 0"},
      {R"({"type":"started")", IoErrorKind::kUnexpectedEof,
       "EOF while parsing an object at line 1 column 17"},
      {R"({"type":"started","stream":3} {})", IoErrorKind::kInvalidData,
       "trailing characters at line 1 column 31"},
      {R"({"type":"started","stream":-3})", IoErrorKind::kInvalidData,
       "invalid value: integer `-3`, expected u64"},
      {"\xff", IoErrorKind::kInvalidData, "expected value at line 1 column 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Bytes stream = frame_of(c.json, "payload of the bad frame");
    Bytes next = frame_of(R"({"type":"started","stream":3})"
                          "\n \t\r",
                          "");
    stream.insert(stream.end(), next.begin(), next.end());
    MemorySource in(stream);
    auto bad = read<Event>(in);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().kind(), c.kind);
    EXPECT_EQ(bad.error().text(), c.text);
    ASSERT_TRUE(bad.error().json_error());
    auto good = read<Event>(in);
    ASSERT_TRUE(good.ok()) << good.error().text();
    ASSERT_TRUE(*good);
    EXPECT_EQ((*good)->message, Event{event::Started{3}});
  }
}

TEST(Event, PayloadComesWithItsEvent) {
  const Event packet = event::Packet{3, 960, 0, true};
  const Event completed = event::Completed{7, {}, {}};
  const Bytes media{0x00, 0x00, 0x01, 0x65, 0xff};
  Bytes stream;
  MemorySink sink(stream);
  ASSERT_TRUE(write(sink, packet, media).ok());
  ASSERT_TRUE(write(sink, completed, media).ok());  // read normally; the service ignores it

  MemorySource in(stream);
  for (const Event& want : {packet, completed}) {
    auto got = read<Event>(in);
    ASSERT_TRUE(got.ok()) << got.error().text();
    ASSERT_TRUE(*got);
    EXPECT_EQ((*got)->message, want);
    EXPECT_EQ((*got)->payload, media);
  }
  auto end = read<Event>(in);
  ASSERT_TRUE(end.ok());
  EXPECT_FALSE(*end);
}

}  // namespace
}  // namespace vornalith::bridge
