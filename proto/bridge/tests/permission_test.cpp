#include "proto/bridge/permission.hpp"

#include <gtest/gtest.h>

namespace vornalith::bridge {
namespace {

using Permissions = std::vector<Permission>;

template <class T>
std::string from_each(std::string_view text, int source) {
  json::Result<T> r = json::Error();
  if (source == 0) {
    r = json::from_text<T>(text);
  } else {
    auto parsed = json::from_text<json::Content>(text);
    if (!parsed) return "unparsable";
    r = source == 1 ? json::from_content<T>(*parsed) : json::from_value<T>(json::to_value(*parsed));
  }
  return r ? json::to_string(*r) : r.error().text();
}

constexpr std::string_view kUnknownTail =
    "`, expected one of `screen_recording`, `accessibility`, `administrator`";

TEST(Permission, ReadsFromEachSource) {
  struct Case {
    std::string_view input;
    std::string text, content, value;
  } cases[] = {
      {R"("accessibility")", R"("accessibility")", R"("accessibility")", R"("accessibility")"},
      {R"("Accessibility")",
       "unknown variant `Accessibility" + std::string(kUnknownTail) + " at line 1 column 15",
       "unknown variant `Accessibility" + std::string(kUnknownTail),
       "unknown variant `Accessibility" + std::string(kUnknownTail)},
      {R"("screen-recording")",
       "unknown variant `screen-recording" + std::string(kUnknownTail) + " at line 1 column 18",
       "unknown variant `screen-recording" + std::string(kUnknownTail),
       "unknown variant `screen-recording" + std::string(kUnknownTail)},
      {R"({"administrator":null})", R"("administrator")", R"("administrator")",
       R"("administrator")"},
      {R"({"administrator":{}})", "invalid type: map, expected unit at line 1 column 17",
       R"("administrator")", "invalid type: map, expected unit"},
      {R"({"administrator":1})", "invalid type: integer `1`, expected unit at line 1 column 18",
       "invalid type: integer `1`, expected unit", "invalid type: integer `1`, expected unit"},
      {"1", "expected value at line 1 column 1",
       "invalid type: integer `1`, expected string or map",
       "invalid type: integer `1`, expected string or map"},
      {"{}", "expected value at line 1 column 2",
       "invalid value: map, expected map with a single key",
       "invalid value: map, expected map with a single key"},
      {R"({"accessibility":null,"administrator":null})", "expected value at line 1 column 21",
       "invalid value: map, expected map with a single key",
       "invalid value: map, expected map with a single key"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(from_each<Permission>(c.input, 0), c.text) << c.input;
    EXPECT_EQ(from_each<Permission>(c.input, 1), c.content) << c.input;
    EXPECT_EQ(from_each<Permission>(c.input, 2), c.value) << c.input;
  }
}

TEST(Permission, Lists) {
  EXPECT_EQ(json::to_string(Permissions{}), "[]");
  for (int source = 0; source < 3; ++source) {
    EXPECT_EQ(from_each<Permissions>(R"(["screen_recording","screen_recording"])", source),
              R"(["screen_recording","screen_recording"])");
    EXPECT_EQ(from_each<Permissions>("[]", source), "[]");
  }
  EXPECT_EQ(from_each<Permissions>("null", 0),
            "invalid type: null, expected a sequence at line 1 column 4");
  EXPECT_EQ(from_each<Permissions>("null", 2), "invalid type: null, expected a sequence");
  EXPECT_EQ(from_each<Permissions>(R"(["accessibility",2,"administrator"])", 0),
            "expected value at line 1 column 18");
  EXPECT_EQ(from_each<Permissions>(R"(["accessibility",2,"administrator"])", 1),
            "invalid type: integer `2`, expected string or map");
  EXPECT_EQ(
      json::to_value(Permissions{Permission::administrator, Permission::accessibility}).to_string(),
      R"(["administrator","accessibility"])");
}

std::string read_toml(std::string_view document, AgentCursor& cursor) {
  auto parsed = toml::parse(document);
  auto error = read_agent_cursor_toml(parsed.get("agent_cursor"), cursor);
  return error ? error->text : "ok";
}

TEST(AgentCursor, Toml) {
  struct Case {
    std::string_view document;
    std::string result;
    AgentCursor cursor;
  } cases[] = {
      {"", "ok", AgentCursor::retro},
      {"agent_cursor = \"cartoon\"", "ok", AgentCursor::cartoon},
      {"agent_cursor = { cartoon = {} }", "ok", AgentCursor::cartoon},
      {"agent_cursor = { cartoon = [] }", "ok", AgentCursor::cartoon},
      {"[agent_cursor]\ncartoon = {}", "ok", AgentCursor::cartoon},
      {"agent_cursor = 1", "wanted string or table", AgentCursor::retro},
      {"agent_cursor = [\"retro\"]", "wanted string or table", AgentCursor::retro},
      {"agent_cursor = \"Cartoon\"", "unknown variant `Cartoon`, expected `retro` or `cartoon`",
       AgentCursor::retro},
      {"agent_cursor = { Retro = {} }", "unknown variant `Retro`, expected `retro` or `cartoon`",
       AgentCursor::retro},
      {"agent_cursor = {}", "wanted exactly 1 element, found 0 elements", AgentCursor::retro},
      {"agent_cursor = { retro = {}, cartoon = {} }",
       "wanted exactly 1 element, more than 1 element", AgentCursor::retro},
      {"agent_cursor = { retro = 1 }", "expected table, found integer", AgentCursor::retro},
      {"agent_cursor = { retro = \"x\" }", "expected table, found string", AgentCursor::retro},
      {"agent_cursor = { retro = 1.5 }", "expected table, found float", AgentCursor::retro},
      {"agent_cursor = { retro = true }", "expected table, found boolean", AgentCursor::retro},
      {"agent_cursor = { retro = 1979-05-27 }", "expected table, found datetime",
       AgentCursor::retro},
      {"agent_cursor = { retro = { a = 1 } }", "expected empty table", AgentCursor::retro},
      {"agent_cursor = { retro = [1] }", "expected empty array", AgentCursor::retro},
  };
  for (const auto& c : cases) {
    AgentCursor cursor = AgentCursor::retro;
    EXPECT_EQ(read_toml(c.document, cursor), c.result) << c.document;
    EXPECT_EQ(cursor, c.cursor) << c.document;
  }
  std::string out;
  write_agent_cursor_toml(out, AgentCursor::retro);
  EXPECT_EQ(out, "agent_cursor = \"retro\"\n");
  AgentCursor back = AgentCursor::cartoon;
  EXPECT_EQ(read_toml(out, back), "ok");
  EXPECT_EQ(back, AgentCursor::retro);
}

TEST(AgentCursor, ErrorsCarryTheOffendingValuesPosition) {
  auto parsed = toml::parse("x = 1\nagent_cursor = { retro = 1 }\n");
  AgentCursor cursor = AgentCursor::retro;
  auto error = read_agent_cursor_toml(parsed.get("agent_cursor"), cursor);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->source.begin.line, 2u);
  EXPECT_EQ(error->source.begin.column, 26u);
}

TEST(AgentCursor, CommandLineAndJson) {
  auto ok = read_agent_cursor_argument("cartoon");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, AgentCursor::cartoon);
  auto bad = read_agent_cursor_argument("Retro");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "unknown variant `Retro`, expected `retro` or `cartoon`");
  EXPECT_EQ(agent_cursor_argument_error("Retro"), "\"Retro\" is not retro or cartoon");
  EXPECT_EQ(agent_cursor_argument_error("a\"b\\c"), R"("a\"b\\c" is not retro or cartoon)");
  EXPECT_EQ(json::to_value(AgentCursor::cartoon).to_string(), R"("cartoon")");
}

}  // namespace
}  // namespace vornalith::bridge
