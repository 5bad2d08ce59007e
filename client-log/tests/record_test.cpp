#include "client-log/record.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace vornalith::client_log {
namespace {

using namespace std::chrono;

const system_clock::time_point kNoon =
    system_clock::time_point(seconds(1772355907) + milliseconds(999));

std::string line_of(Level level, std::string_view scope, std::string_view message,
                    Value::Object fields) {
  return record::record_at(kNoon, level, scope, message, "service a.cpp:7", std::move(fields),
                           "0.4.10+abc", "s1")
      .line;
}

// The part of a line after the fixed keys.
std::string fields_of(Value::Object fields) {
  const std::string line = line_of(kInfo, "app", "m", std::move(fields));
  const std::string head = "\"session\":\"s1\"";
  return line.substr(line.find(head) + head.size());
}

TEST(Record, LineHasTheKeysInOrder) {
  EXPECT_EQ(line_of(kWarn, "net", "Hello \"you\".\n", {{"n", 2}}),
            "{\"t\":\"2026-03-01T09:05:07.999Z\",\"level\":2,\"msg\":\"Hello \\\"you\\\".\\n\","
            "\"scope\":\"net\",\"source\":\"service a.cpp:7\",\"version\":\"0.4.10+abc\","
            "\"session\":\"s1\",\"n\":2}\n");
}

TEST(Record, Scope) {
  const struct {
    std::string scope;
    std::string_view kept;
  } cases[] = {
      {std::string(48, 'a'), "kept"},
      {std::string(49, 'a'), "app"},
      {"", "app"},
      {"-net", "app"},
      {"a b", "app"},
      {"caf\xC3\xA9", "app"},
      {"net.turn-2_x", "kept"},
      {"9lives", "kept"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(detail::checked_scope(c.scope), c.kept == "kept" ? c.scope : "app") << c.scope;
}

TEST(Record, FieldsAreCleanedAndSorted) {
  EXPECT_EQ(fields_of({{"z", 1}, {"a", nullptr}, {"level", 9}, {"Cookie", "x"}, {"author", "y"}}),
            ",\"author\":\"y\",\"z\":1}\n");
  EXPECT_EQ(fields_of({{"token_count", 1},
                       {"x-api-key", 1},
                       {"metadata", true},
                       {"BODY", "b"},
                       {"nested", object({{"a", 1}})},
                       {"path", "/home/u/x"}}),
            ",\"metadata\":true,\"path\":\"~/x\"}\n");
  EXPECT_EQ(fields_of({{"s", std::string(401, 'x')}}),
            ",\"s\":\"" + std::string(389, 'x') + " [+1 chars]\"}\n");
}

TEST(Record, Arrays) {
  Value::Array many;
  for (int i = 0; i < 25; ++i)
    many.emplace_back(i);
  many[1] = Value(Value::Array{1});
  many[2] = "Bearer abc";
  std::string expected = ",\"a\":[0,\"Bearer [redacted]\"";
  for (int i = 3; i < 20; ++i)
    expected += "," + std::to_string(i);
  expected += ",\"+5 items\"]}\n";
  EXPECT_EQ(fields_of({{"a", Value(many)}}), expected);
}

TEST(Record, ErrorField) {
  const struct {
    const char* name;
    Value error;
    std::string out;
  } cases[] = {
      {"text", "boom", "{\"message\":\"boom\",\"name\":\"Error\"}"},
      {"number", 42, "{\"message\":\"42\",\"name\":\"Error\"}"},
      {"empty name, no message, boolean code", object({{"name", ""}, {"code", true}, {"extra", 1}}),
       "{\"message\":\"\",\"name\":\"Error\"}"},
      {"code kept as number", object({{"code", 7}, {"message", "m"}, {"name", "IoError"}}),
       "{\"code\":7,\"message\":\"m\",\"name\":\"IoError\",\"stack\":\"IoError: m\"}"},
      {"stack from a cause only", object({{"cause", object({{"message", "x"}})}}),
       "{\"message\":\"\",\"name\":\"Error\",\"stack\":\"Caused by: Error: x\"}"},
      {"chain of levels, stack preferred, strings taken",
       object({{"stack", "S0"},
               {"message", "m0"},
               {"cause", object({{"message", "m1"}, {"name", "N1"}, {"cause", "plain"}})}}),
       "{\"message\":\"m0\",\"name\":\"Error\",\"stack\":\"S0\\nCaused by: N1: m1\\nCaused by: "
       "plain\"}"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fields_of({{"error", c.error}}), ",\"error\":" + c.out + "}\n") << c.name;

  // The chain stops after five levels.
  Value deep = "L6";
  for (int i = 5; i >= 1; --i)
    deep = object({{"message", "L" + std::to_string(i)}, {"cause", deep}});
  const std::string out = fields_of({{"error", deep}});
  EXPECT_NE(out.find("Caused by: Error: L5"), std::string::npos);
  EXPECT_EQ(out.find("L6"), std::string::npos);
}

TEST(Record, ErrorValueChainsCauses) {
  const Error e = Error("inner").context("middle").context("outer");
  EXPECT_EQ(record::error_value("NativeError", e),
            object({{"message", "outer"},
                    {"name", "NativeError"},
                    {"stack", "NativeError: outer\nCaused by: middle\nCaused by: inner"}}));
}

TEST(Record, DeduplicationKey) {
  const auto key = [](Level level, Value::Object fields) {
    return record::record_at(kNoon, level, "app", "Process failed.", "", std::move(fields), "v",
                             "s")
        .key;
  };
  EXPECT_EQ(key(kCritical, {}), "app\nProcess failed.\n\n");
  EXPECT_EQ(key(kError, {}), std::nullopt);
  EXPECT_EQ(
      key(kCritical, {{"error", object({{"name", "E"}, {"message", "timeout after 30 s"}})}}),
      key(kCritical, {{"error", object({{"name", "E"}, {"message", "timeout after 45 s"}})}}));
  EXPECT_EQ(detail::mask_numbers("code 404 at line 17"), "code # at line #");
  EXPECT_EQ(detail::mask_numbers("req-7f3a.json: caf\xC3\xA9 v2"), "#.json: caf\xC3\xA9 #");
}

TEST(Record, TimeStamps) {
  EXPECT_EQ(record::time_stamp(system_clock::time_point(-seconds(5))), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(record::file_stamp(kNoon), "2026-03-01T09-05-07Z");
}

TEST(Record, SessionIdsDiffer) {
  std::set<std::string> ids;
  for (int i = 0; i < 100; ++i) {
    const std::string id = record::id();
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 100u);
}

}  // namespace
}  // namespace vornalith::client_log
