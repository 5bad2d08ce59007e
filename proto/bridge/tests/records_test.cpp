// The JSON forms of the bridge records. They are read from buffered content (inside a request or an
// event), so most cases go text -> content -> record.
#include "proto/bridge/records.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace vornalith::bridge {
namespace {

template <class T>
json::Result<T> from_content(std::string_view text) {
  auto content = json::from_text<json::Content>(text);
  if (!content) return content.error();
  return json::from_content<T>(*content);
}

template <class T>
std::string error_of(std::string_view text) {
  auto r = from_content<T>(text);
  if (r) return "read without error";
  return r.error().text();
}

const Screen kScreen{7, 1280, 720, 2560, 1440};
constexpr std::string_view kScreenJson =
    R"({"id":7,"width":1280,"height":720,"pixel_width":2560,"pixel_height":1440})";

TEST(Records, WrittenForms) {
  const Capture whole{kScreen, 2560, 1440, std::nullopt, 9, 1700000000000, 1700000000016, 0};
  Capture part = whole;
  part.region = Region{-10, 20, 640, 480};
  const VideoSettings video{
      true, Encoder{Codec::kH264, "x264", false}, 1280, 720, 30, 80, 4000000, "", true};
  struct Case {
    std::string got;
    std::string_view want;
  };
  const Case cases[] = {
      {json::to_string(kScreen), kScreenJson},
      {json::to_string(Region{-10, 20, 640, 480}), R"({"x":-10,"y":20,"width":640,"height":480})"},
      {json::to_string(whole),
       R"({"screen":{"id":7,"width":1280,"height":720,"pixel_width":2560,"pixel_height":1440},)"
       R"("width":2560,"height":1440,"frame":9,"started_at":1700000000000,)"
       R"("completed_at":1700000000016,"after":0})"},
      {json::to_string(part),
       R"({"screen":{"id":7,"width":1280,"height":720,"pixel_width":2560,"pixel_height":1440},)"
       R"("width":2560,"height":1440,"region":{"x":-10,"y":20,"width":640,"height":480},)"
       R"("frame":9,"started_at":1700000000000,"completed_at":1700000000016,"after":0})"},
      {json::to_string(Line{"Save", 12, 3.5, 40, 10, 0.93}),
       R"({"text":"Save","x":12.0,"y":3.5,"width":40.0,"height":10.0,"confidence":0.93})"},
      {json::to_string(video),
       R"({"local_cursor":true,"encoder":{"codec":"h264","name":"x264","hardware":false},)"
       R"("width":1280,"height":720,"fps":30,"quality":80,"max_bitrate":4000000,"options":"",)"
       R"("h264_high":true})"},
      {json::to_string(OperationError{OperationError::Outcome::kRejected, "input queue is full"}),
       R"({"outcome":"rejected","message":"input queue is full"})"},
      {json::to_string(OperationError{OperationError::Outcome::kUnknown, "lost"}),
       R"({"outcome":"unknown","message":"lost"})"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.got, c.want);

  EXPECT_EQ(*from_content<Capture>(json::to_string(part)), part);
  EXPECT_EQ(*from_content<Capture>(json::to_string(whole)), whole);
  EXPECT_EQ(*from_content<VideoSettings>(json::to_string(video)), video);
}

// A line with a number that is not finite would be written with null there, which no reader
// accepts: the whole screenshot event carrying it would fail. The nearest finite value is written
// instead, in compact text and in a JSON value alike, and the text survives.
TEST(Records, NonFiniteLineNumbersStayReadable) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const Line line{"OK", kInf, -kInf, std::nan(""), 4, kInf};
  const std::string text = json::to_string(line);
  EXPECT_EQ(text, R"({"text":"OK","x":1.7976931348623157e+308,"y":-1.7976931348623157e+308,)"
                  R"("width":0.0,"height":4.0,"confidence":1.7976931348623157e+308})");
  auto back = from_content<Line>(text);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(back->text, "OK");
  EXPECT_EQ(back->x, std::numeric_limits<double>::max());

  const json::Value value = json::to_value(std::vector<Line>{line});
  EXPECT_EQ(value.array()[0].find("confidence")->f64(), std::numeric_limits<double>::max());

  EXPECT_EQ(error_of<Line>(R"({"text":"a","x":1,"y":2,"width":3,"height":4,"confidence":null})"),
            "invalid type: null, expected f64");
}

TEST(Records, Reading) {
  EXPECT_EQ(
      *from_content<Screen>(R"({"pixel_height":1440,"extra":[1],"width":1280,"id":7,"height":720,)"
                            R"("pixel_width":2560})"),
      kScreen);
  EXPECT_EQ(*json::from_text<Screen>(std::string(" ") + std::string(kScreenJson) + "\n"), kScreen);
  EXPECT_EQ(*from_content<Screen>("[7,1280,720,2560,1440]"), kScreen);
  EXPECT_EQ(*from_content<Region>(R"({"x":-10,"y":-2,"width":3,"height":4})"),
            (Region{-10, -2, 3, 4}));
  auto no_region = from_content<Capture>(
      R"({"screen":[1,2,3,4,5],"width":1,"height":2,"region":null,"frame":3,"started_at":4,)"
      R"("completed_at":5,"after":6})");
  ASSERT_TRUE(no_region.ok()) << no_region.error().text();
  EXPECT_FALSE(no_region->region);
  auto no_cursor = from_content<VideoSettings>(
      R"({"encoder":{"codec":"av1","name":"svt","hardware":true},"width":2,"height":2,"fps":0,)"
      R"("quality":100,"max_bitrate":100000,"options":"preset=8","h264_high":false})");
  ASSERT_TRUE(no_cursor.ok()) << no_cursor.error().text();
  EXPECT_FALSE(no_cursor->local_cursor);
  EXPECT_EQ(no_cursor->options, "preset=8");
}

TEST(Records, ReadingErrors) {
  struct Case {
    std::string got;
    std::string_view want;
  };
  const Case cases[] = {
      {error_of<Region>(R"({"x":0,"y":0,"width":-10,"height":1})"),
       "invalid value: integer `-10`, expected u32"},
      {error_of<Region>(R"({"x":2147483648,"y":0,"width":1,"height":1})"),
       "invalid value: integer `2147483648`, expected i32"},
      {error_of<Screen>(R"({"width":1})"), "missing field `id`"},
      {error_of<Screen>(R"({"id":1,"id":2})"), "duplicate field `id`"},
      {error_of<Screen>("[1,2,3]"), "invalid length 3, expected struct Screen with 5 elements"},
      {error_of<Screen>("[1,2,3,4,5,6]"), "invalid length 6, expected 5 elements in sequence"},
      {error_of<Screen>(R"("screen")"), R"(invalid type: string "screen", expected struct Screen)"},
      {error_of<Capture>("[[1,2,3,4,5],1,2]"),
       "invalid length 3, expected struct Capture with 8 elements"},
      {error_of<VideoSettings>(
           R"({"encoder":{"codec":"h264","name":"x","hardware":false},"width":2,"height":2,)"
           R"("fps":0,"quality":1,"max_bitrate":1,"h264_high":false})"),
       "missing field `options`"},
      {error_of<VideoSettings>("[]"),
       "invalid length 1, expected struct VideoSettings with 9 elements"},
      {error_of<Line>(R"({"text":"a","x":"1"})"), R"(invalid type: string "1", expected f64)"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.got, c.want);
}

// The adjacent form read key by key: either key may come first, other keys are skipped wherever
// they stand, and a message held before its outcome is checked only once the outcome is known.
TEST(Records, OperationErrorAdjacentForm) {
  using Outcome = OperationError::Outcome;
  const OperationError rejected{Outcome::kRejected, "input queue is full"};
  const OperationError lost{Outcome::kUnknown, "lost"};
  struct Read {
    std::string_view text;
    OperationError want;
  };
  const Read reads[] = {
      {R"({"outcome":"rejected","message":"input queue is full"})", rejected},
      {R"({"message":"input queue is full","outcome":"rejected"})", rejected},
      {R"({"x":[{}],"message":"lost","y":1,"outcome":"unknown","z":null})", lost},
      {R"({"outcome":{"unknown":{}},"message":"lost"})", lost},
      {R"({"outcome":{"unknown":null},"message":"lost"})", lost},
      {R"(["unknown","lost"])", lost},
  };
  for (const Read& r : reads) {
    auto got = from_content<OperationError>(r.text);
    ASSERT_TRUE(got.ok()) << r.text << ": " << got.error().text();
    EXPECT_EQ(*got, r.want) << r.text;
  }

  struct Fail {
    std::string_view text;
    std::string_view want;
  };
  const Fail fails[] = {
      {R"({"outcome":"rejected"})", "missing field `message`"},
      {R"({"message":"x"})", "missing field `outcome`"},
      {R"({})", "missing field `outcome`"},
      {R"({"other":1})", "missing field `outcome`"},
      {R"({"outcome":"failed","message":"x"})",
       "unknown variant `failed`, expected `rejected` or `unknown`"},
      {R"({"outcome":"unknown","message":"a","message":"b"})", "duplicate field `message`"},
      {R"({"message":"a","message":"b","outcome":"unknown"})", "duplicate field `message`"},
      {R"({"outcome":"unknown","outcome":"rejected","message":"a"})", "duplicate field `outcome`"},
      {R"({"outcome":"unknown","message":"a","outcome":"rejected"})", "duplicate field `outcome`"},
      {R"({"message":5,"outcome":"rejected"})", "invalid type: integer `5`, expected a string"},
      {R"({"outcome":"rejected","message":null})", "invalid type: null, expected a string"},
      {R"({"outcome":{"rejected":1},"message":"a"})", "invalid type: integer `1`, expected unit"},
      {R"({"outcome":5,"message":"a"})", "invalid type: integer `5`, expected string or map"},
      {R"([])", "invalid length 0, expected adjacently tagged enum OperationError"},
      {R"(["unknown"])", "invalid length 1, expected adjacently tagged enum OperationError"},
      {R"(["unknown","a","b"])", "invalid length 3, expected 2 elements in sequence"},
      {R"("rejected")",
       R"(invalid type: string "rejected", expected adjacently tagged enum OperationError)"},
  };
  for (const Fail& f : fails) {
    auto got = from_content<OperationError>(f.text);
    ASSERT_FALSE(got.ok()) << f.text;
    EXPECT_EQ(got.error().text(), f.want) << f.text;
  }
}

TEST(Records, OperationErrorTextAndDebugForms) {
  const OperationError rejected{OperationError::Outcome::kRejected, "input queue is full"};
  EXPECT_EQ(rejected.text(), "input queue is full");
  EXPECT_EQ(rejected.debug(), R"(Rejected("input queue is full"))");
  const OperationError lost{OperationError::Outcome::kUnknown, "said \"no\"\n"};
  EXPECT_EQ(lost.text(), "said \"no\"\n");
  EXPECT_EQ(lost.debug(), R"(Unknown("said \"no\"\n"))");
}

}  // namespace
}  // namespace vornalith::bridge
