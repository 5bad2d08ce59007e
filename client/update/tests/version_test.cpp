// Release versions: what parses, how versions order, and how a refused text is quoted; the update's
// regression rule over two doctor reports.
#include <gtest/gtest.h>

#include "client/update/catalog.hpp"
#include "client/update/command.hpp"

namespace vornalith::client::update {
namespace {

TEST(Version, ParsesNumbersAndANightly) {
  struct Case {
    const char* text;
    std::optional<Version> version;
  } cases[] = {
      {"0.4.10", Version{{0, 4, 10}, std::nullopt}},
      {"0.5.0-nightly.3", Version{{0, 5, 0}, 3}},
      {"1.2", Version{{1, 2}, std::nullopt}},
      {"1.2.3.4", Version{{1, 2, 3, 4}, std::nullopt}},
      {"18446744073709551615", Version{{18446744073709551615ull}, std::nullopt}},
      {"18446744073709551616", std::nullopt},
      {"v0.4.10", std::nullopt},
      {"0.4.", std::nullopt},
      {"0..4", std::nullopt},
      {"", std::nullopt},
      {"0.4.10-nightly.", std::nullopt},
      {"0.4.10-nightly.x", std::nullopt},
      {"0.4.10-beta.1", std::nullopt},
      {"+1.2", std::nullopt},
      {"1.-2", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse(c.text), c.version) << c.text;
  }
}

TEST(Version, NewerIsGreater) {
  struct Case {
    const char* older;
    const char* newer;
  } cases[] = {
      {"0.4.10-nightly.9", "0.4.10"},
      {"0.4.10", "0.4.11-nightly.1"},
      {"0.4.10", "0.4.10.1"},
      {"0.9.9", "0.10.0"},
      {"0.5.0-nightly.2", "0.5.0-nightly.10"},
  };
  for (const Case& c : cases) {
    EXPECT_LT(*parse(c.older), *parse(c.newer)) << c.older << " < " << c.newer;
  }
  EXPECT_FALSE(newer(*parse("0.4.10")));
  EXPECT_TRUE(newer(*parse("0.4.11-nightly.1")));
}

TEST(Version, RefusedTextsAreQuoted) {
  Catalog catalog{"lat\"est\n", {}};
  auto version = catalog_version(catalog);
  ASSERT_FALSE(version.ok());
  EXPECT_EQ(version.error().message(), "the release catalog names no version: \"lat\\\"est\\n\"");
  Catalog elsewhere{"0.5.0",
                    {Asset{"vornalith-aarch64-apple-darwin.zip", "00", "https://x/a.zip"}}};
  auto asset = pick(elsewhere);
  ASSERT_FALSE(asset.ok());
  EXPECT_EQ(asset.error().message(), "the release has no vornalith-x86_64-unknown-linux-gnu.zip");
}

TEST(Regression, OnlyAPassedCheckThatFailsCounts) {
  auto report = [](Outcome cloud, Outcome capture) {
    Doctor d;
    d.checks.cloud = Check{cloud, "cloud detail"};
    d.checks.capture = Check{capture, "capture detail"};
    return d;
  };
  struct Case {
    Outcome before_capture;
    Outcome after_capture;
    bool regression;
  } cases[] = {
      {Outcome::kOk, Outcome::kFailed, true},
      {Outcome::kSkipped, Outcome::kFailed, false},
      {Outcome::kFailed, Outcome::kFailed, false},
      {Outcome::kOk, Outcome::kSkipped, false},
  };
  for (const Case& c : cases) {
    auto reason =
        regression(report(Outcome::kOk, c.before_capture), report(Outcome::kOk, c.after_capture));
    EXPECT_EQ(reason.has_value(), c.regression);
    if (reason) {
      EXPECT_EQ(*reason, "fails its capture check, which passed before: capture detail");
    }
  }
  EXPECT_EQ(regression(std::nullopt, report(Outcome::kFailed, Outcome::kFailed)), std::nullopt);
  EXPECT_EQ(
      regression(report(Outcome::kOk, Outcome::kOk), report(Outcome::kFailed, Outcome::kFailed)),
      "fails its cloud check, which passed before: cloud detail");
}

}  // namespace
}  // namespace vornalith::client::update
