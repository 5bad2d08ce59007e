#include "kest/readers.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "kest/commands.hpp"
#include "proto/json/codec.hpp"

namespace vornalith::kest::commands {
namespace {

std::span<const std::uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

template <class T>
std::string outcome(const Result<T>& r) {
  if (!r.ok()) return "error: " + r.error().joined();
  if constexpr (std::is_same_v<T, double>) {
    if (std::isnan(r.value())) return "nan";
  }
  return std::to_string(r.value());
}

TEST(KestReaders, Numbers) {
  struct Case {
    std::string word;
    std::string i32, u32, f64;
  };
  const Case cases[] = {
      {"+5", "5", "5", "5.000000"},
      {"-5", "-5", "error: n must be a number", "-5.000000"},
      {"5.0", "error: n must be a number", "error: n must be a number", "5.000000"},
      {"2147483648", "error: n must be a number", "2147483648", "2147483648.000000"},
      {"-2147483648", "-2147483648", "error: n must be a number", "-2147483648.000000"},
      {"4294967296", "error: n must be a number", "error: n must be a number",
       "4294967296.000000"},
      {"007", "7", "7", "7.000000"},
      {"1e3", "error: n must be a number", "error: n must be a number", "1000.000000"},
      {".5", "error: n must be a number", "error: n must be a number", "0.500000"},
      {"5.", "error: n must be a number", "error: n must be a number", "5.000000"},
      {"NaN", "error: n must be a number", "error: n must be a number", "nan"},
      {"+", "error: n must be a number", "error: n must be a number", "error: n must be a number"},
      {"1e", "error: n must be a number", "error: n must be a number", "error: n must be a number"},
      {"", "error: n must be a number", "error: n must be a number", "error: n must be a number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(outcome(number_i32(c.word, "n")), c.i32);
    EXPECT_EQ(outcome(number_u32(c.word, "n")), c.u32);
    EXPECT_EQ(outcome(number_f64(c.word, "n")), c.f64);
  }
  EXPECT_EQ(outcome(number_i32(std::nullopt, "y")), "error: missing y");
  EXPECT_TRUE(std::isinf(number_f64("Infinity", "n").value()));
}

TEST(KestReaders, Bitrates) {
  const std::pair<std::string, std::string> cases[] = {
      {"8M", "8000000"},
      {"500k", "500000"},
      {"1.5m", "1500000"},
      {"2500000", "2500000"},
      {"-8M", "0"},
      {"1e30M", "18446744073709551615"},
      {"M", "error: bitrate must look like 8M or 500k"},
      {"8G", "error: bitrate must look like 8M or 500k"},
  };
  for (const auto& [word, want] : cases) {
    SCOPED_TRACE(word);
    EXPECT_EQ(outcome(bitrate(word)), want);
  }
}

std::string events_text(const Result<std::vector<Input>>& events) {
  if (!events.ok()) return "error: " + events.error().joined();
  return json::to_string(events.value());
}

TEST(KestReaders, InputCommands) {
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"click", "100 200 right double",
       R"([{"type":"move","x":100,"y":200},{"type":"button","button":"right","down":true},)"
       R"({"type":"button","button":"right","down":false},{"type":"button","button":"right","down":true},)"
       R"({"type":"button","button":"right","down":false}])"},
      {"click", "1 2 right left",
       R"([{"type":"move","x":1,"y":2},{"type":"button","button":"left","down":true},)"
       R"({"type":"button","button":"left","down":false}])"},
      {"click", "1 2 triple", "error: unknown click option \"triple\""},
      {"move", "10", "error: missing y"},
      {"move", "1.5 2", "error: x must be a number"},
      {"move", "-10 +20 extra", R"([{"type":"move","x":-10,"y":20}])"},
      {"scroll", "-3", R"([{"type":"scroll","dx":0,"dy":-3}])"},
      {"scroll", "5 2 9", R"([{"type":"scroll","dx":2,"dy":5}])"},
      {"scroll", "", "error: missing dy"},
      {"key", "a+b c",
       R"([{"type":"key","key":"a","down":true},{"type":"key","key":"b","down":true},)"
       R"({"type":"key","key":"b","down":false},{"type":"key","key":"a","down":false},)"
       R"({"type":"key","key":"c","down":true},{"type":"key","key":"c","down":false}])"},
      {"key", "ctrl+",
       R"([{"type":"key","key":"ctrl","down":true},{"type":"key","key":"","down":true},)"
       R"({"type":"key","key":"","down":false},{"type":"key","key":"ctrl","down":false}])"},
      {"key", "   ", "error: missing keys, for example `key cmd+space`"},
      {"type", " hello  world", R"([{"type":"text","text":" hello  world"}])"},
      {"type", "", R"([{"type":"text","text":""}])"},
  };
  for (const auto& [word, rest, want] : cases) {
    SCOPED_TRACE(word + " " + rest);
    EXPECT_EQ(events_text(input_events(word, rest)), want);
  }
  auto plus = input_events("key", "++");
  ASSERT_TRUE(plus.ok());
  EXPECT_EQ(plus.value().size(), 6u);
}

TEST(KestReaders, ReplyPayloads) {
  const std::string doctor =
      R"({"ok":false,"name":"lab","version":"0.4.10","os":"linux","checks":{"cloud":{"result":"ok","detail":""},)"
      R"("capture":{"result":"failed","detail":"no screen"},"input":{"result":"skipped","detail":""},)"
      R"("shell":{"result":"ok","detail":""}},"extra":1})";
  auto report = read_doctor(bytes(doctor + "\n"));
  ASSERT_TRUE(report.ok()) << report.error().joined();
  EXPECT_FALSE(report.value().ok);
  EXPECT_TRUE(report.value().missing.empty());
  EXPECT_FALSE(read_doctor(bytes(doctor + "x")).ok());
  auto no_checks = read_doctor(bytes(R"({"ok":true,"name":"","version":"","os":""})"));
  ASSERT_FALSE(no_checks.ok());
  EXPECT_NE(no_checks.error().joined().find("missing field `checks`"), std::string::npos);

  auto empty = read_clipboard(bytes("null"));
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty.value());
  auto png = read_clipboard(bytes(R"({"png":"iVBO"})"));
  ASSERT_TRUE(png.ok());
  EXPECT_EQ(std::get<clipboard::Png>(*png.value()).png, "iVBO");
  EXPECT_FALSE(read_clipboard(bytes(R"("text")")).ok());
}

TEST(KestReaders, ScreenshotNamesStayInTheCurrentFolder) {
  const std::pair<std::string, std::string> cases[] = {
      {"lab", "lab-1700000000.png"},
      {"../../etc/cron.d/x", "_.._etc_cron.d_x-1700000000.png"},
      {"...hidden", "hidden-1700000000.png"},
      {"a\nb\\c", "a_b_c-1700000000.png"},
      {"..", "desktop-1700000000.png"},
      {"", "desktop-1700000000.png"},
  };
  for (const auto& [name, want] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(screenshot_name(name, 1700000000), want);
  }
}

TEST(KestReaders, TrimUsesUnicodeWhiteSpace) {
  EXPECT_EQ(trim("\xc2\xa0 status \t\xe3\x80\x80"), "status");
  EXPECT_EQ(trim("   "), "");
}

}  // namespace
}  // namespace vornalith::kest::commands
