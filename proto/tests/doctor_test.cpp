#include "proto/doctor.hpp"

#include <gtest/gtest.h>

#include "proto/tests/wire_testing.hpp"

namespace vornalith {
namespace {

using testing::Golden;

Check ok() {
  return Check{Outcome::kOk, ""};
}

Checks passing() {
  return Checks{ok(), ok(), ok(), Check{Outcome::kSkipped, "not checked"}};
}

Doctor lab_report() {
  return Doctor{.ok = true, .name = "lab", .version = "0.4.10", .os = "linux", .checks = passing()};
}

constexpr std::string_view kPassingChecks =
    R"({"cloud":{"result":"ok","detail":""},"capture":{"result":"ok","detail":""},)"
    R"("input":{"result":"ok","detail":""},"shell":{"result":"skipped","detail":"not checked"}})";

std::string report(std::string_view head, std::string_view tail) {
  return std::string(head) + std::string(kPassingChecks) + std::string(tail);
}

}  // namespace

namespace testing {

const std::vector<Golden<Doctor>>& doctor_goldens() {
  static const std::string plain =
      report(R"({"ok":true,"name":"lab","version":"0.4.10","os":"linux","checks":)", "}");
  static const std::string full =
      R"({"ok":false,"name":"lab","version":"0.4.10","os":"linux","checks":{"cloud":{"result":"ok",)"
      R"("detail":""},"capture":{"result":"failed","detail":"no screen"},"input":{"result":"ok",)"
      R"("detail":""},"shell":{"result":"skipped","detail":"not checked"}})"
      R"(,"missing":["accessibility"],"handoffs":[{"instructions":"Log in to an X11 session."},)"
      R"({"permission":"screen_recording","instructions":"Allow screen recording."}]})";
  static const std::vector<Golden<Doctor>> goldens = {
      {"passing report", lab_report(), plain},
      {"report with permissions and hand-offs",
       [] {
         Doctor d = lab_report();
         d.ok = false;
         d.checks.capture = Check::failed("no screen");
         d.missing = {bridge::Permission::accessibility};
         d.handoffs = {Handoff{std::nullopt, "Log in to an X11 session."},
                       Handoff{bridge::Permission::screen_recording, "Allow screen recording."}};
         return d;
       }(),
       full},
  };
  return goldens;
}

}  // namespace testing

namespace {

TEST(Doctor, GoldenReportsRoundTrip) {
  for (const auto& g : testing::doctor_goldens())
    testing::expect_golden(g);
  EXPECT_EQ(json::to_string(Check::failed("")), R"({"result":"failed","detail":""})");
  EXPECT_EQ(json::to_string(Handoff{std::nullopt, "x"}), R"({"instructions":"x"})");
}

TEST(Doctor, ReadsEveryAcceptedForm) {
  const struct {
    std::string text;
    Doctor value;
  } cases[] = {
      // Keys in any order, unknown keys ignored, a one-key object as an outcome.
      {report(R"({"error":"x","os":"linux","checks":)",
              R"(,"version":"0.4.10","name":"lab","ok":true,"missing":[],"handoffs":[]})"),
       lab_report()},
      {report(R"([true,"lab","0.4.10","linux",)", "]"), lab_report()},
      {R"([true,"lab","0.4.10","linux",[["ok",""],["ok",""],["ok",""],)"
       R"([{"skipped":null},"not checked"]],[],[[null,"x"],{"permission":null,"instructions":"y"}]])",
       [] {
         Doctor d = lab_report();
         d.handoffs = {Handoff{std::nullopt, "x"}, Handoff{std::nullopt, "y"}};
         return d;
       }()},
  };
  for (const auto& c : cases) {
    const auto read = json::from_text<Doctor>(c.text);
    ASSERT_TRUE(read.ok()) << c.text << ": " << read.error().text();
    EXPECT_TRUE(read.value() == c.value) << c.text;
  }
}

TEST(Doctor, RefusesWithTheReadersTexts) {
  testing::expect_refusals<Doctor>({
      {"{}", "missing field `ok` at line 1 column 2"},
      {R"({"ok":true})", "missing field `name` at line 1 column 11"},
      {R"({"ok":true,"name":"","version":"","os":""})",
       "missing field `checks` at line 1 column 42"},
      {R"({"ok":1})", "invalid type: integer `1`, expected a boolean at line 1 column 7"},
      {R"({"ok":true,"ok":false})", "duplicate field `ok` at line 1 column 15"},
      {R"({"name":5})", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"checks":{}})", "missing field `cloud` at line 1 column 12"},
      {R"({"checks":{"cloud":{}}})", "missing field `result` at line 1 column 21"},
      {R"({"checks":{"cloud":{"result":"ok"}}})", "missing field `detail` at line 1 column 34"},
      {R"({"checks":{"cloud":{"result":"Failed"}}})",
       "unknown variant `Failed`, expected one of `ok`, `failed`, `skipped` at line 1 column 37"},
      {R"({"checks":{"cloud":{"result":2}}})", "expected value at line 1 column 30"},
      {R"({"checks":{"cloud":{"result":{"failed":1}}}})",
       "invalid type: integer `1`, expected unit at line 1 column 40"},
      {R"({"checks":5})", "invalid type: integer `5`, expected struct Checks at line 1 column 11"},
      {R"({"checks":{"cloud":5}})",
       "invalid type: integer `5`, expected struct Check at line 1 column 20"},
      {R"({"handoffs":[5]})",
       "invalid type: integer `5`, expected struct Handoff at line 1 column 14"},
      {R"({"missing":null})", "invalid type: null, expected a sequence at line 1 column 15"},
      {R"({"handoffs":null})", "invalid type: null, expected a sequence at line 1 column 16"},
      {R"({"missing":[],"missing":[]})", "duplicate field `missing` at line 1 column 23"},
      {R"({"handoffs":[{}]})", "missing field `instructions` at line 1 column 15"},
      {R"({"handoffs":[{"permission":"camera","instructions":"x"}]})",
       "unknown variant `camera`, expected one of `screen_recording`, `accessibility`, "
       "`administrator` at line 1 column 35"},
      {R"({"handoffs":[{"permission":null,"permission":null,"instructions":"x"}]})",
       "duplicate field `permission` at line 1 column 44"},
      {R"([true,"lab","0.4.10","linux"])",
       "invalid length 4, expected struct Doctor with 7 elements at line 1 column 29"},
      {R"([true,"lab","0.4.10","linux",[["ok",""],["ok",""],["ok",""]]])",
       "invalid length 3, expected struct Checks with 4 elements at line 1 column 60"},
      {R"({"handoffs":[[]]})",
       "invalid length 1, expected struct Handoff with 2 elements at line 1 column 15"},
      {R"({"handoffs":[["accessibility"]]})",
       "invalid length 1, expected struct Handoff with 2 elements at line 1 column 30"},
      {R"({"handoffs":[[null,"x",1]]})", "trailing characters at line 1 column 24"},
      {R"("report")",
       R"(invalid type: string "report", expected struct Doctor at line 1 column 8)"},
  });
}

// The service's command line reads its socket's answer through a JSON value: the later of two
// equal keys wins there, and errors have no position.
TEST(Doctor, ReadsFromJsonValues) {
  const auto value = json::parse(report(
      R"({"ok":false,"name":"lab","version":"0.4.10","os":"linux","checks":)", R"(,"ok":true})"));
  ASSERT_TRUE(value.ok());
  const auto read = json::from_value<Doctor>(value.value());
  ASSERT_TRUE(read.ok()) << read.error().text();
  EXPECT_EQ(read.value(), lab_report());
  EXPECT_EQ(
      json::to_value(lab_report()).to_string(),
      R"({"checks":{"capture":{"detail":"","result":"ok"},"cloud":{"detail":"","result":"ok"},)"
      R"("input":{"detail":"","result":"ok"},"shell":{"detail":"not checked","result":"skipped"}},)"
      R"("name":"lab","ok":true,"os":"linux","version":"0.4.10"})");

  const auto refused = [](std::string_view text) {
    const auto v = json::parse(text);
    if (!v.ok()) return v.error().text();
    const auto d = json::from_value<Doctor>(v.value());
    return d.ok() ? std::string("read") : d.error().text();
  };
  EXPECT_EQ(refused(R"({"checks":{"cloud":{"result":{"failed":{}},"detail":""}}})"),
            "invalid type: map, expected unit");
  EXPECT_EQ(refused(R"({"checks":{"cloud":{"result":{},"detail":""}}})"),
            "invalid value: map, expected map with a single key");
  EXPECT_EQ(refused(R"({"checks":{"cloud":{"result":2,"detail":""}}})"),
            "invalid type: integer `2`, expected string or map");
  EXPECT_EQ(refused(report(R"([true,"lab","0.4.10","linux",)", ",[],[],1]")),
            "invalid length 8, expected fewer elements in array");
  EXPECT_EQ(json::to_value(Outcome::kSkipped).to_string(), R"("skipped")");
}

// A bridge's "input_checked" event carries one check inside buffered content.
TEST(Check, ReadsFromBufferedContent) {
  const auto content = json::from_text<json::Content>(R"({"detail":"x","result":{"failed":{}}})");
  ASSERT_TRUE(content.ok());
  const auto check = json::from_content<Check>(content.value());
  ASSERT_TRUE(check.ok()) << check.error().text();
  EXPECT_EQ(check.value(), Check::failed("x"));
  const auto surplus = json::from_text<json::Content>(R"(["ok","",1])");
  ASSERT_TRUE(surplus.ok());
  EXPECT_EQ(json::from_content<Check>(surplus.value()).error().text(),
            "invalid length 3, expected 2 elements in sequence");
}

TEST(Checks, FailedOnlyWhenACheckFailed) {
  EXPECT_FALSE(passing().failed());
  const Check skipped{Outcome::kSkipped, ""};
  EXPECT_FALSE((Checks{skipped, skipped, skipped, skipped}.failed()));
  Checks shell_failed = passing();
  shell_failed.shell = Check::failed("no shell");
  EXPECT_TRUE(shell_failed.failed());
  Checks cloud_failed = passing();
  cloud_failed.cloud = Check::failed("");
  EXPECT_TRUE(cloud_failed.failed());
  EXPECT_EQ(Check::failed("a\0b"), (Check{Outcome::kFailed, std::string("a\0b", 1)}));
}

}  // namespace
}  // namespace vornalith
