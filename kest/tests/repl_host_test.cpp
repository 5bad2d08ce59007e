#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kest/repl/host.hpp"
#include "proto/json/codec.hpp"
#include "proto/records.hpp"

namespace vornalith::kest::repl {
namespace {

std::string events_text(const std::vector<Input>& events) {
  std::string text;
  for (const auto& e : events)
    text += json::to_string(e) + "\n";
  return text;
}

json::Value parse(const char* text) {
  return json::parse(text).value();
}

TEST(ReplHostEvents, ListsForEachOperation) {
  EXPECT_EQ(events_text(key_events({"ctrl", "shift", "t"})),
            R"({"type":"key","key":"ctrl","down":true}
{"type":"key","key":"shift","down":true}
{"type":"key","key":"t","down":true}
{"type":"key","key":"t","down":false}
{"type":"key","key":"shift","down":false}
{"type":"key","key":"ctrl","down":false}
)");
  EXPECT_TRUE(key_events({}).empty());
  EXPECT_EQ(click_events({3, 4}, Button::kRight, 3).size(), 7u);
  EXPECT_EQ(click_events({3, 4}, Button::kLeft, 0).size(), 1u);
  EXPECT_EQ(click_events({3, 4}, Button::kLeft, 127).size(), 255u);
  // Too many to send: the list goes past the limit, which refuses it before anything is sent.
  EXPECT_GT(click_events({3, 4}, Button::kLeft, 1'000'000'000).size(), kMaxInputEvents);
  EXPECT_EQ(events_text(scroll_events({1, 2}, 0, 3)),
            R"({"type":"move","x":1,"y":2}
{"type":"scroll","dx":0,"dy":3}
)");

  auto drag = drag_events({0, 0}, {10, 0});
  ASSERT_EQ(drag.size(), 15u);
  std::vector<std::int32_t> xs;
  for (std::size_t i = 2; i < 14; ++i)
    xs.push_back(std::get<input::Move>(drag[i]).x);
  EXPECT_EQ(xs, (std::vector<std::int32_t>{0, 1, 2, 3, 4, 5, 5, 6, 7, 8, 9, 10}));
  EXPECT_EQ(json::to_string(drag[1]), R"({"type":"button","button":"left","down":true})");
  EXPECT_EQ(json::to_string(drag[14]), R"({"type":"button","button":"left","down":false})");
  auto back = drag_events({10, 10}, {-2, 7});
  EXPECT_EQ(std::get<input::Move>(back[13]), (input::Move{-2, 7}));
}

TEST(ReplHostReaders, PointsAndRegions) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case points[] = {
      {R"({"x":1,"y":2,"z":3})", true},
      {"[1,2]", true},
      {"[1,2,3]", false},
      {R"({"x":1})", false},
      {R"({"x":1.5,"y":2})", false},
      {R"({"x":"1","y":2})", false},
      {"[2147483648,0]", false},
      {"[-2147483648,0]", true},
      {"null", false},
      {"7", false},
  };
  for (const auto& c : points) {
    SCOPED_TRACE(c.text);
    auto point = read_point(parse(c.text));
    EXPECT_EQ(point.ok(), c.ok);
    if (!point.ok()) {
      EXPECT_EQ(point.error().message(), "expected a point {x, y}");
    }
  }
  EXPECT_EQ(read_point(parse("[1,2]")).value(), (Point{1, 2}));

  EXPECT_FALSE(read_region(parse("null")).value().has_value());
  EXPECT_EQ(read_region(parse("[1,-2,3,4]")).value(), (bridge::Region{1, -2, 3, 4}));
  for (const char* bad : {"[1,2,3]", R"({"x":1,"y":2,"width":-3,"height":4})", "\"all\"", "{}"}) {
    SCOPED_TRACE(bad);
    auto region = read_region(parse(bad));
    ASSERT_FALSE(region.ok());
    EXPECT_EQ(region.error().message(), "expected a region {x, y, width, height}");
  }
}

TEST(ReplHostReaders, PngSizeFromItsHeader) {
  std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13,
                                   'I',  'H', 'D', 'R', 0,    0,    3,    32,   0, 0, 2, 88};
  auto size = png_size(png);
  ASSERT_TRUE(size.ok());
  EXPECT_EQ(size.value(), (std::pair<std::uint32_t, std::uint32_t>{800, 600}));
  png[1] = 'Q';
  EXPECT_FALSE(png_size(png).ok());
  EXPECT_FALSE(png_size(std::span(png).first(20)).ok());
}

TEST(ReplHostLines, MapsPicturePixelsToScreenPoints) {
  std::vector<bridge::Line> lines = {{"Hello", 101, 40, 61, 21, 0.9}, {"", -1, -3, 0, 0, 0.1}};
  auto objects = line_objects(lines, bridge::Region{10, 20, 400, 300}, 2.0);
  EXPECT_EQ(objects.to_string(), R"([{"height":11.0,"text":"Hello","width":31.0,"x":61,"y":40},)"
                                 R"({"height":0.0,"text":"","width":0.0,"x":9,"y":18}])");
}

}  // namespace
}  // namespace vornalith::kest::repl
